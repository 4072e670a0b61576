// Terminal tabs as a user works with them: opening saved sessions, typing, reordering, closing,
// resizing, and following a link printed in a terminal.

import assert from "node:assert/strict";
import { realpathSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { waitForDragOver } from "./lib/page.mjs";
import { By, endAll, located, loginShell, PAGE_TIMEOUT, pageState, startTavro } from "./lib/tavro.mjs";
import { localSession, passwordSession, startSshd } from "./lib/sshd.mjs";
import { assertRemoteSizeMatches, typeInto, viewSize, waitForScreen as waitForScreenOf } from "./lib/terminal.mjs";

// Names no strip can show whole.
const LONG_NAMES = [120, 10000].map((length) => `long-${"x".repeat(length - 5)}`);

describe("terminal tabs", () => {
  let sshd;
  let app;
  before(async () => {
    sshd = await startSshd();
    app = await startTavro();
    await app.logInWithSessions([passwordSession(sshd, "web"), localSession("shell"), ...LONG_NAMES.map((name) => localSession(name))]);
    await app.recordCalls();
  });
  after(() => endAll(() => app?.stop(), () => sshd?.stop()));

  // The tabs of the strip, left to right: { id, name, selected }.
  const tabs = () =>
    app.driver.executeScript(`return [...document.querySelectorAll("[role=tab][data-connection-id]")].map((tab) => ({
      id: tab.dataset.connectionId, name: tab.textContent, selected: tab.getAttribute("aria-selected") === "true" }))`);
  const selected = async () => (await tabs()).find((tab) => tab.selected)?.id ?? null;
  async function waitForTabs(count) {
    await app.driver.wait(async () => (await tabs()).length === count, 15000, `no ${count} tabs`);
    return tabs();
  }
  const waitForScreen = (id, pattern) => waitForScreenOf(app, id, pattern);
  const type = (id, text) => typeInto(app, id, text);
  async function openSaved(name) {
    const before = (await tabs()).length;
    const entry = await located(app.driver, By.xpath(`//aside//*[normalize-space(text())=${JSON.stringify(name)}]`));
    await app.driver.actions().doubleClick(entry).perform();
    const after = await waitForTabs(before + 1);
    return after.find((tab) => tab.selected).id;
  }

  it("a double-clicked SSH session opens a tab whose terminal runs what is typed", async () => {
    const id = await openSaved("web");
    assert.equal(id, "0");
    await waitForScreen(id, /\$\s*$/m);
    await type(id, `echo hello-$((6*7))${Key.ENTER}`);
    await waitForScreen(id, /^hello-42\s*$/m);
  });

  it("a double-clicked local session opens a local shell tab that runs what is typed", async () => {
    const id = await openSaved("shell");
    assert.match(id, /^local_\d+$/);
    await waitForScreen(id, /\S/);
    // The user's shell (startTavro's SHELL, the login shell): the program it runs is read from /proc.
    const shell = realpathSync(loginShell()).replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    await type(id, `echo local-$((6*7)) $(readlink /proc/$$/exe)${Key.ENTER}`);
    await waitForScreen(id, new RegExp(`^local-42 ${shell}\\s*$`, "m"));
  });

  it("a tab dragged onto another takes its place, and a new tab still comes at the end", async () => {
    const [web, shell] = await tabs();
    assert.equal(shell.selected, true);
    const tabElement = (id) => app.find(`[role=tab][data-connection-id="${id}"]`);
    // Less than dnd-kit's 8 px: a click that selects, and nothing moves.
    await app.driver
      .actions()
      .move({ origin: await tabElement(web.id) })
      .press()
      .move({ origin: "pointer", x: 4, y: 0, duration: 50 })
      .release()
      .perform();
    await app.driver.wait(async () => (await selected()) === web.id, 15000, "a short drag did not select the tab");
    assert.deepEqual(
      (await tabs()).map((tab) => tab.id),
      [web.id, shell.id],
    );
    const target = await (await tabElement(shell.id)).getRect();
    const source = await (await tabElement(web.id)).getRect();
    // Pressed, moved in steps over the other tab's centre, released.
    const dx = target.x + target.width / 2 - (source.x + source.width / 2);
    const drag = app.driver.actions().move({ origin: await tabElement(web.id) }).press();
    for (let step = 0; step < 10; step++) drag.move({ origin: "pointer", x: Math.round(dx / 10), y: 0, duration: 20 });
    await drag.perform();
    // Let go once the page has the tab over the other one, not where a slow frame left it.
    await waitForDragOver(app.driver, web.id, shell.id);
    await app.driver.actions().release().perform();
    await app.driver.wait(async () => (await tabs()).map((tab) => tab.name).join() === "shell,web", 15000, "the tabs did not swap");
    const third = await openSaved("web");
    assert.deepEqual(
      (await tabs()).map((tab) => tab.id),
      [shell.id, web.id, third],
    );
  });

  it("closing the selected tab selects the first other tab of the registry, and the closed one is no longer read", async () => {
    const closed = await selected();
    assert.equal(closed, "1");
    const tab = await app.find(`[role=tab][data-connection-id="${closed}"]`);
    await (await tab.findElement(By.css("[aria-label=Fermer]"))).click();
    const left = await waitForTabs(2);
    assert.deepEqual(
      left.map((t) => t.id),
      ["local_0", "0"],
    );
    // SSH ids come first in the registry's order, whatever the strip shows: "0" before the local shell.
    assert.equal(await selected(), "0");
    const readsOf = async (id) => (await app.calls("read_ssh_output")).filter((call) => call.args.connectionId === id);
    const closedReads = (await readsOf(closed)).length;
    // The other tabs go on being read: wait for twenty more reads of "0", then look at "1".
    const start = (await readsOf("0")).length;
    await app.driver.wait(async () => (await readsOf("0")).length >= start + 20, 60000, "tab 0 is not read any more");
    assert.equal((await readsOf(closed)).length, closedReads, "the closed tab was read again");
  });

  it("after the window is resized, stty size in the remote shell matches the view", async () => {
    const id = await selected();
    const before = await viewSize(app, id);
    const resizing = (await app.calls()).length;
    const window = app.windowInfo();
    await app.driver.manage().window().setRect({ width: window.width - 160, height: window.height - 120 });
    await app.driver.wait(
      async () => {
        const now = await viewSize(app, id);
        return now.cols !== before.cols && now.rows !== before.rows;
      },
      PAGE_TIMEOUT,
      "the view did not change its size",
    );
    await assertRemoteSizeMatches(app, id, resizing);
  });

  it("fullscreen shows the tab's panel on the whole window, and leaving it gives back the size from before", async () => {
    const id = await selected();
    const before = await viewSize(app, id);
    await (await located(app.driver, By.css("[aria-label='Plein écran']"))).click();
    await app.driver.wait(
      async () => (await app.driver.executeScript("return document.fullscreenElement?.className ?? null")) === "fullscreen-mode",
      PAGE_TIMEOUT,
      "the tab's panel is not shown fullscreen",
    );
    await app.driver.wait(async () => (await viewSize(app, id)).cols > before.cols, PAGE_TIMEOUT, "the view did not grow");
    await assertRemoteSizeMatches(app, id);
    const leaving = (await app.calls()).length;
    await (await located(app.driver, By.css("[aria-label='Quitter le plein écran']"))).click();
    await app.driver.wait(
      async () => {
        const now = await viewSize(app, id);
        return now.cols === before.cols && now.rows === before.rows;
      },
      PAGE_TIMEOUT,
      "the view did not get its former size back",
    );
    assert.equal(await app.driver.executeScript("return document.fullscreenElement"), null);
    await assertRemoteSizeMatches(app, id, leaving);
  });

  // Each link shows where it goes under the pointer before the click, and the click takes it there.
  const hyperlink = (text) => (url) => `printf '\\033]8;;${url}\\033\\\\${text}\\033]8;;\\033\\\\\\n'`;
  const links = [
    {
      what: "a URL printed in a terminal",
      url: "https://example.org/tavro-e2e-link",
      print: (url) => `printf '%s\\n' '${url}'`,
      shown: (url) => url,
    },
    {
      what: "a URL printed with its scheme in capitals",
      url: "HTTP://EXAMPLE.ORG/TAVRO-E2E-CAPITALS",
      opened: "http://EXAMPLE.ORG/TAVRO-E2E-CAPITALS",
      print: (url) => `printf '%s\\n' '${url}'`,
      shown: (url) => url,
    },
    {
      what: "a hyperlink a program wrote (OSC 8)",
      url: "https://example.org/tavro-e2e-hyperlink",
      print: hyperlink("tavro-hyperlink"),
      shown: () => "tavro-hyperlink",
    },
    {
      what: "a hyperlink whose text shows another address",
      url: "https://127.0.0.1/real-target",
      print: hyperlink("https://127.0.0.1/shown"),
      shown: () => "https://127.0.0.1/shown",
    },
  ];
  for (const link of links) {
    it(`${link.what}, clicked, goes to the opener, and the page stays on our origin`, async () => {
      const id = await selected();
      const shown = link.shown(link.url);
      await type(id, `clear; ${link.print(link.url)}${Key.ENTER}`);
      await waitForScreen(id, new RegExp(`^${shown}\\s*$`, "m"));
      // The middle of the link's tenth cell, in the page's coordinates: xterm.js draws the rows
      // under its own layers, so the pointer goes to a point, not to the row element. The pointer
      // comes from the row below: xterm.js asks for links again only on a change of cell and keeps
      // what it found per row, and the last test left the pointer on this cell while the row was
      // cleared and written again.
      const point = await app.driver.executeScript(
        `const [id, shown] = arguments;
         const view = document.querySelector('[data-terminal="' + id + '"] .terminal-view');
         const row = [...view.querySelectorAll(".xterm-rows > div")].find((r) => r.textContent.trim() === shown);
         if (!row) return null;
         const box = row.getBoundingClientRect();
         const cell = box.width / Number(view.dataset.cols);
         return { x: Math.round(box.left + 9.5 * cell), y: Math.round(box.top + box.height / 2), below: Math.round(box.top + box.height * 1.5) };`,
        id,
        shown,
      );
      assert.ok(point, "no row shows the link alone");
      await app.driver
        .actions()
        .move({ origin: "viewport", x: point.x, y: point.below })
        .move({ origin: "viewport", x: point.x, y: point.y })
        .perform();
      // The link is live once the terminal has found it under the pointer and shows the hand.
      await app.driver.wait(
        async () => app.driver.executeScript(`return !!document.querySelector('[data-terminal="' + arguments[0] + '"] .xterm-cursor-pointer')`, id),
        15000,
        "the terminal did not take the text under the pointer for a link",
      );
      const target = link.opened ?? link.url;
      const tip = async () =>
        app.driver.executeScript(
          `const tip = document.querySelector('[data-terminal="' + arguments[0] + '"] .terminal-link-target');
           return tip && !tip.hidden && tip.getBoundingClientRect().height > 0 ? tip.textContent : null;`,
          id,
        );
      await app.driver.wait(async () => (await tip()) === target, 15000, "the link's target is not shown under the pointer");
      await app.driver.actions().click().perform();
      const opened = () => app.log().some((line) => line.kind === "open-url" && line.url === target);
      await app.driver.wait(async () => opened(), 15000, "the opener got no URL");
      assert.match(await app.driver.getCurrentUrl(), /^tavro:\/\/localhost\//);
      assert.equal(app.log().filter((line) => line.kind === "load").length, 0);
    });
  }

  it("in fullscreen, the tooltips and the toasts are drawn inside the fullscreen element", async () => {
    assert.equal(await selected(), "0");
    // The element is fullscreen from the request on; WebKit says it has entered with the change event.
    await app.driver.executeScript(
      "window.__E2E_ENTERED__ = false; document.addEventListener('fullscreenchange', () => { window.__E2E_ENTERED__ = document.fullscreenElement !== null; }, { once: true })",
    );
    await (await located(app.driver, By.css("[aria-label='Plein écran']"))).click();
    await app.driver.wait(async () => app.driver.executeScript("return window.__E2E_ENTERED__"), PAGE_TIMEOUT, "not fullscreen");
    try {
      await checkFullscreenFloats();
    } finally {
      await app.driver.executeScript("if (document.fullscreenElement) document.exitFullscreen()");
      await app.driver.wait(async () => app.driver.executeScript("return document.fullscreenElement === null"), PAGE_TIMEOUT, "still fullscreen");
    }
  });

  async function checkFullscreenFloats() {
    // The tooltip of the button under the pointer: inside the fullscreen element (the one part of the
    // page drawn while it is fullscreen) and within the window.
    async function tooltipShownInside(label) {
      const button = await located(app.driver, By.css(`[aria-label='${label}']`));
      assert.equal((await app.driver.findElements(By.css(`[aria-label='${label}']`))).length, 1, `more than one button ${label}`);
      // For a failure's message: the pointer's way in and out of the button, and each tooltip
      // shown, as the page saw them.
      await app.driver.executeScript(
        `const [button, label] = arguments;
         const seen = (window.__E2E_HOVER__ = []);
         const at = () => Math.round(performance.now());
         const box = () => { const r = button.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].map(Math.round).join(","); };
         for (const type of ["pointerenter", "pointerleave"]) {
           button.addEventListener(type, (e) => seen.push([at(), type, e.clientX, e.clientY, box()]));
         }
         const tips = () => [...document.querySelectorAll("[role=tooltip]")].map((t) => t.textContent).join("|");
         let last = tips();
         seen.push([at(), "start", box(), last, button.isConnected]);
         window.__E2E_HOVER_WATCH__?.disconnect();
         window.__E2E_HOVER_WATCH__ = new MutationObserver(() => {
           const now = tips();
           if (now !== last) seen.push([at(), "tooltips", (last = now), button.isConnected]);
         });
         window.__E2E_HOVER_WATCH__.observe(document.body, { subtree: true, childList: true });`,
        button,
        label,
      );
      // In from outside, as a hand comes: a tooltip opens when the pointer enters its button, and
      // the button can have come under a pointer that stood still.
      await app.driver.actions().move({ origin: "viewport", x: 1, y: 1 }).move({ origin: button }).perform();
      let where = null;
      await app.driver
        .wait(async () => {
          // The tooltip the hovered button names as its own, not any of that text.
          where = await app.driver.executeScript(
            `const tip = document.getElementById(arguments[0].getAttribute("aria-describedby") ?? "");
             if (!tip) return null;
             const box = tip.getBoundingClientRect();
             const inWindow = box.width > 0 && box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight;
             return { text: tip.textContent, inside: document.fullscreenElement.contains(tip), inWindow };`,
            button,
          );
          return where?.text === label && where.inside && where.inWindow;
        }, PAGE_TIMEOUT)
        .catch(async () =>
          assert.fail(
            `the tooltip ${label} is not shown in fullscreen: ${JSON.stringify(where)}; the page: ${await pageState(app.driver)};` +
              ` the hover: ${JSON.stringify(await app.driver.executeScript("return window.__E2E_HOVER__"))};` +
              ` the hovered button is still the page's: ${await app.driver.executeScript("return arguments[0].isConnected", button).catch((e) => e.name)}`,
          ),
        )
        .finally(() => app.driver.executeScript("window.__E2E_HOVER_WATCH__?.disconnect()"));
    }
    await tooltipShownInside("Quitter le plein écran");
    await (await located(app.driver, By.css("[aria-label='Ouvrir SFTP']"))).click();
    await tooltipShownInside("Fermer SFTP");
    await (await located(app.driver, By.css("[aria-label='Fermer SFTP']"))).click();
    await located(app.driver, By.css("[aria-label='Ouvrir SFTP']"), PAGE_TIMEOUT);

    // A toast that comes while fullscreen ("Erreur SFTP": the tab's saved session is gone), where
    // the recorder saw it appear, since it closes by itself.
    await app.notifications.skipShown();
    const web = (await app.invoke("get_sessions")).find((session) => session.name === "web");
    await app.invoke("delete_session", { sessionId: web.id });
    await (await located(app.driver, By.css("[aria-label='Ouvrir SFTP']"))).click();
    const toast = await app.notifications.next(/Erreur SFTP/);
    assert.equal(toast.inFullscreen, true, JSON.stringify(toast));
  }

  it("a long session name is cut to the strip, whole on hover, and its close box stays in the window and closes it", async () => {
    for (const name of LONG_NAMES) {
      const id = await openSaved(name);
      const layout = await app.driver.executeScript(
        `const tab = document.querySelector('[role=tab][data-connection-id="' + arguments[0] + '"]');
         const label = tab.querySelector(".mantine-Tabs-tabLabel");
         const close = tab.querySelector("[aria-label=Fermer]").getBoundingClientRect();
         const panel = document.getElementById(tab.getAttribute("aria-controls")).getBoundingClientRect();
         return { title: tab.title, cut: label.scrollWidth > label.clientWidth, closeLeft: close.left, closeRight: close.right,
                  closeTop: close.top, closeBottom: close.bottom, width: window.innerWidth, height: window.innerHeight, panelHeight: panel.height };`,
        id,
      );
      const what = `${name.length} characters: ${JSON.stringify({ ...layout, title: layout.title.length })}`;
      assert.equal(layout.title, name, what);
      assert.equal(layout.cut, true, what);
      assert.ok(layout.closeLeft >= 0 && layout.closeRight <= layout.width, what);
      assert.ok(layout.closeTop >= 0 && layout.closeBottom <= layout.height, what);
      assert.ok(layout.panelHeight > 200, what);
      const before = (await tabs()).length;
      const tab = await app.find(`[role=tab][data-connection-id="${id}"]`);
      await app.driver.actions().move({ origin: await tab.findElement(By.css("[aria-label=Fermer]")) }).click().perform();
      await waitForTabs(before - 1);
    }
  });
});
