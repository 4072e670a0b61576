// A right click in the window: WebKit's own menu keeps only what edits text, so no entry goes
// back, forward, stops or reloads the page, and over a terminal only what a terminal offers. The
// test build logs the menu WebKit offered and what the program left of it (it opens none). Then
// copy and paste in a terminal as on this desktop, with the X server's own keys and buttons.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { By, located, PAGE_TIMEOUT, startTavro } from "./lib/tavro.mjs";
import { localSession } from "./lib/sshd.mjs";
import { typeInto, waitForScreen } from "./lib/terminal.mjs";

// WebKitContextMenuAction numbers.
const GO_BACK = 10;
const RELOAD = 13;
const COPY = 14;
const PASTE = 16;
const SELECT_ALL = 18;
const CUT = 15;
// How the test build logs a separator.
const SEPARATOR = -1;
const NAVIGATION = [GO_BACK, 11, 12, RELOAD];

describe("context menu", () => {
  let app;
  before(async () => {
    app = await startTavro();
  });
  after(async () => {
    await app?.stop();
  });

  // A point with no text field under it, on the login screen and in the main layout (page pixels).
  const EMPTY = { x: 20, y: 20 };

  // Presses the pointer's button at a point of the page, through the X server as a hand does (the
  // driver's own clicks never reach GTK's menu handling).
  function click(point, button, repeat = 1) {
    const { id } = app.windowInfo();
    const args = ["mousemove", "--window", id, Math.round(point.x), Math.round(point.y), "click", "--repeat", repeat, button];
    execFileSync("xdotool", args.map(String), { timeout: PAGE_TIMEOUT });
  }

  // A point inside the element: its left edge plus `dx`, its middle in height.
  async function pointIn(element, dx = null) {
    const { x, y, width, height } = await app.driver.executeScript("return arguments[0].getBoundingClientRect().toJSON()", element);
    return { x: x + (dx ?? width / 2), y: y + height / 2 };
  }

  // The menu of a right click at `point`: { offered, shown }, shown null when the program left no
  // menu. A right click on an empty area follows it: once that one is offered, the first one's
  // menu has been logged whole (both come in order on the window's thread).
  async function menuAt(point) {
    const menus = () => app.log().filter((line) => line.kind.startsWith("context-menu-"));
    const offers = () => menus().filter((line) => line.kind === "context-menu-offered").length;
    const seen = offers();
    click(point, 3);
    click(EMPTY, 3);
    await app.driver.wait(() => offers() >= seen + 2, PAGE_TIMEOUT, "WebKit built no context menu");
    const lines = menus();
    const at = lines.map((line, i) => (line.kind === "context-menu-offered" ? i : -1)).filter((i) => i >= 0)[seen];
    const next = lines[at + 1];
    return { offered: lines[at].actions, shown: next.kind === "context-menu-shown" ? next.actions : null };
  }

  it("offers nothing over an empty area, and only editing entries in a text field", async () => {
    const area = await menuAt(EMPTY);
    assert.ok(area.offered.includes(RELOAD), `WebKit offered ${area.offered}`);
    assert.equal(area.shown, null);
    const password = await located(app.driver, By.css("input[placeholder='Entrez votre mot de passe']"));
    await password.sendKeys("some text");
    const field = await menuAt(await pointIn(password));
    assert.ok(field.shown?.includes(PASTE) && field.shown.includes(SELECT_ALL), `left ${field.shown}`);
    assert.deepEqual(field.shown.filter((action) => NAVIGATION.includes(action)), []);
  });

  // Presses keys through the X server, to the window under the pointer.
  function press(keys) {
    execFileSync("xdotool", ["key", "--clearmodifiers", keys], { timeout: PAGE_TIMEOUT });
  }

  // Selects the word `word` of the row that reads `row` in the terminal with a double click, and
  // answers the point it clicked.
  async function selectWord(id, row, word) {
    const line = await located(
      app.driver,
      By.xpath(`//*[@data-terminal=${JSON.stringify(id)}]//div[contains(@class, "xterm-rows")]/div[normalize-space(.)=${JSON.stringify(row)}]`),
    );
    const point = await pointIn(line, 20);
    click(point, 1, 2);
    await app.driver.wait(
      () => app.driver.executeScript("return window.getSelection().toString() === arguments[0] || document.activeElement?.value === arguments[0]", word),
      PAGE_TIMEOUT,
      `the double click did not select ${word}`,
    );
    return point;
  }

  it("offers only copy, paste and select all over the terminal's selection", async () => {
    await app.logInWithSessions([localSession("shell")]);
    const entry = await located(app.driver, By.xpath(`//aside//*[normalize-space(text())="shell"]`));
    await app.driver.actions().doubleClick(entry).perform();
    const tab = await located(app.driver, By.css("[role=tab][data-connection-id]"));
    const id = await tab.getAttribute("data-connection-id");
    await typeInto(app, id, `echo selectme${Key.ENTER}`);
    await waitForScreen(app, id, /^selectme\s*$/m);
    // A double click selects the word under it, as in any terminal.
    const row = await located(
      app.driver,
      By.xpath(`//*[@data-terminal=${JSON.stringify(id)}]//div[contains(@class, "xterm-rows")]/div[normalize-space(.)="selectme"]`),
    );
    const word = await pointIn(row, 20);
    click(word, 1, 2);
    await app.driver.wait(
      () => app.driver.executeScript("return document.querySelector('.xterm-selection div') !== null"),
      PAGE_TIMEOUT,
      "the double click selected nothing",
    );
    const terminal = await menuAt(word);
    assert.ok(terminal.offered.includes(CUT), `WebKit offered ${terminal.offered}`);
    assert.deepEqual(terminal.shown?.filter((action) => action !== SEPARATOR), [COPY, PASTE, SELECT_ALL]);
  });

  it("Ctrl+Shift+C copies the selection, and a middle click pastes the primary selection", async () => {
    const id = await located(app.driver, By.css("[role=tab][data-connection-id]")).then((tab) => tab.getAttribute("data-connection-id"));
    await typeInto(app, id, `echo copied-$((6*7))${Key.ENTER}`);
    await waitForScreen(app, id, /^copied-42\s*$/m);
    await typeInto(app, id, `echo other-$((6*7))${Key.ENTER}`);
    await waitForScreen(app, id, /^other-42\s*$/m);
    // Copied to the clipboard; the next selection takes the primary selection alone.
    await selectWord(id, "copied-42", "copied-42");
    press("ctrl+shift+c");
    const other = await selectWord(id, "other-42", "other-42");
    // The driver's keys and the X server's come by two ways: each waits for the other's to show.
    await typeInto(app, id, "echo clipboard-");
    await waitForScreen(app, id, /echo clipboard-\s*$/m);
    press("ctrl+shift+v");
    await waitForScreen(app, id, /echo clipboard-\S/m);
    await typeInto(app, id, Key.ENTER);
    await waitForScreen(app, id, /^clipboard-copied-42\s*$/m);
    await typeInto(app, id, "echo primary-");
    await waitForScreen(app, id, /echo primary-\s*$/m);
    click(other, 2);
    await waitForScreen(app, id, /echo primary-\S/m);
    await typeInto(app, id, Key.ENTER);
    await waitForScreen(app, id, /^primary-other-42\s*$/m);
  });
});
