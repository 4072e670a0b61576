// Arranging saved sessions in the sidebar: folders, the session form, duplicates, drag and drop.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startLoggedIn } from "./lib/page.mjs";

const KEY = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";

describe("session tree", () => {
  let app;
  let page;
  before(async () => {
    ({ app, page } = await startLoggedIn("alice", "correct horse"));
  });
  after(async () => {
    await app?.stop();
  });

  const sessionByName = async (name) => (await app.invoke("get_sessions")).find((session) => session.name === name);
  const folderCount = async (name) =>
    app.driver.executeScript(
      `const header = [...document.querySelectorAll("aside [data-folder-header]")].find((h) => h.querySelector("p").textContent === arguments[0]);
       return header ? header.querySelectorAll("p")[1].textContent : null;`,
      name,
    );
  const untilEqual = (read, expected, what) => page.untilEqual(read, expected, what);

  const indentOf = async (name) =>
    app.driver.executeScript(
      `const row = [...document.querySelectorAll("aside [data-session-id]")].find((r) => r.querySelector("p").textContent === arguments[0]);
       return row ? getComputedStyle(row).paddingLeft : null;`,
      name,
    );

  async function newSession(fields, button = "Créer la session") {
    await page.press("Session", "//aside");
    await page.waitModal("Nouvelle session");
    await page.fillSessionForm(fields);
    await page.press(button, page.modal("Nouvelle session"));
    await page.toast("Session créée avec succès");
    await page.waitModalGone("Nouvelle session");
  }

  it("creates a folder, then a password session and a key session inside it", async () => {
    await page.createFolder("Prod");
    await page.toast("Dossier créé avec succès");
    await untilEqual(() => folderCount("Prod"), "(0)", "the count of Prod");

    await newSession({ name: "web", host: "127.0.0.1", username: "tester", password: "pw-web-1", folder: "Prod" });
    // A key file without an extension, as ssh-keygen names them.
    const keyFile = join(app.dirs.root, "id_ed25519");
    writeFileSync(keyFile, KEY);
    await page.press("Session", "//aside");
    await page.waitModal("Nouvelle session");
    await page.fillSessionForm({ name: "deploy", host: "10.1.2.3", username: "ops", auth: "Clé privée", folder: "Prod" });
    await page.fillSessionForm({ keyFile });
    await page.toast("Clé privée importée");
    await untilEqual(() => page.value("-----BEGIN OPENSSH PRIVATE KEY-----\n..."), KEY, "the key field");
    await page.press("Créer la session", page.modal("Nouvelle session"));
    await page.toast("Session créée avec succès");

    await untilEqual(() => folderCount("Prod"), "(2)", "the count of Prod");
    // New sessions stand in the stored order at once: both have display order 0, so by name.
    assert.deepEqual(await page.names("[data-folder-id]"), ["deploy", "web"]);
    assert.equal(await indentOf("web"), "32px");
    const deploy = await sessionByName("deploy");
    assert.equal(deploy.auth_type, "key");
    assert.deepEqual(await app.invoke("get_session_credentials", { sessionId: deploy.id }), {
      password: null,
      private_key: KEY,
      passphrase: null,
    });
    const web = await sessionByName("web");
    assert.equal(web.folder_id, deploy.folder_id);
    assert.equal((await app.invoke("get_session_credentials", { sessionId: web.id })).password, "pw-web-1");
  });

  it("edits a session with its stored password filled in", async () => {
    await page.rowMenu(page.sessionRow("web"), "Modifier");
    await page.waitModal("Modifier la session");
    await untilEqual(() => page.value("Laissez vide pour saisie interactive"), "pw-web-1", "the password field");
    await page.fill("192.168.1.100", "127.0.0.2");
    await page.press("Modifier", page.modal("Modifier la session"));
    await page.toast("Session modifiée avec succès");
    await page.until(async () => (await sessionByName("web")).host === "127.0.0.2", "the host was not changed");
    // The untouched password is stored again.
    const web = await sessionByName("web");
    assert.equal((await app.invoke("get_session_credentials", { sessionId: web.id })).password, "pw-web-1");
  });

  it("duplicates a session as (copie), then (copie 2), at its place and without secrets", async () => {
    await newSession({ name: "alpha", host: "127.0.0.1", username: "tester", password: "pw-alpha" });
    await page.rowMenu(page.sessionRow("alpha"), "Dupliquer");
    await page.toast('Session "alpha (copie)" créée');
    await page.row(page.sessionRow("alpha (copie)"));
    await page.rowMenu(page.sessionRow("alpha"), "Dupliquer");
    await page.toast('Session "alpha (copie 2)" créée');
    // In the stored order (display order 0 for all, then the names' bytes: " " before ")").
    await untilEqual(() => page.rootNames(), ["alpha", "alpha (copie 2)", "alpha (copie)"], "the root sessions");
    assert.equal(await indentOf("alpha (copie 2)"), "12px");
    const copy = await sessionByName("alpha (copie 2)");
    assert.equal(copy.folder_id, null);
    assert.deepEqual(await app.invoke("get_session_credentials", { sessionId: copy.id }), {
      password: null,
      private_key: null,
      passphrase: null,
    });
  });

  it("moves a session into a folder by drag and drop, and back to the root", async () => {
    await page.dismissToasts();
    // On its way to another list the dragged row follows the pointer, as it does inside its own.
    let rowAtDrop = null;
    await page.drag(page.sessionRow("alpha (copie 2)"), page.folderRow("Prod"), ({ pointer, active }) =>
      page.until(async () => {
        rowAtDrop = await app.driver.executeScript(
          `const r = document.querySelector("aside [data-session-id='" + arguments[0] + "']").getBoundingClientRect();
           return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };`,
          active,
        );
        return rowAtDrop.left <= pointer.x && pointer.x <= rowAtDrop.right && rowAtDrop.top <= pointer.y && pointer.y <= rowAtDrop.bottom;
      }, `the dragged row did not come under the pointer at ${JSON.stringify(pointer)}`).catch((err) => {
        err.message += `; the row stood at ${JSON.stringify(rowAtDrop)}`;
        throw err;
      }),
    );
    await page.toast("Session déplacée dans le dossier");
    await untilEqual(() => folderCount("Prod"), "(3)", "the count of Prod");
    await untilEqual(() => page.rootNames(), ["alpha", "alpha (copie)"], "the root sessions");
    const prod = (await app.invoke("get_folders")).find((folder) => folder.name === "Prod");
    assert.equal((await sessionByName("alpha (copie 2)")).folder_id, prod.id);

    await page.dismissToasts();
    await page.drag(page.sessionRow("alpha (copie 2)"), "//aside//*[@data-root-zone]");
    await page.toast("Session déplacée à la racine");
    await untilEqual(() => folderCount("Prod"), "(2)", "the count of Prod");
    assert.equal((await sessionByName("alpha (copie 2)")).folder_id, null);
  });

  it("reorders two root sessions, and the order survives a logout and login", async () => {
    await untilEqual(() => page.rootNames(), ["alpha", "alpha (copie 2)", "alpha (copie)"], "the root sessions");
    await page.dismissToasts();
    await page.drag(page.sessionRow("alpha (copie)"), page.sessionRow("alpha"));
    const moved = ["alpha (copie)", "alpha", "alpha (copie 2)"];
    await untilEqual(() => page.rootNames(), moved, "the root sessions");
    // Stored once the back end has every session numbered in the new order.
    await page.until(async () => {
      const stored = (await app.invoke("get_sessions")).filter((session) => session.folder_id === null);
      return JSON.stringify(stored.map((session) => session.name)) === JSON.stringify(moved);
    }, "the order was not stored");
    await page.logout();
    await page.login("alice", "correct horse");
    await untilEqual(() => page.rootNames(), moved, "the root sessions after a new login");
  });

  it("refuses to delete a folder holding a session and deletes an empty one at once", async () => {
    await page.rowMenu(page.folderRow("Prod"), "Supprimer");
    await page.toast("Impossible de supprimer un dossier contenant des sessions");
    assert.equal(await folderCount("Prod"), "(2)");
    await page.createFolder("Empty");
    await page.toast("Dossier créé avec succès");
    await page.rowMenu(page.folderRow("Empty"), "Supprimer");
    await page.toast("Dossier supprimé");
    await untilEqual(() => page.folderNames(), ["Prod"], "the folders");
  });

  it("keeps the lists of the newer reload when an older one answers late", async () => {
    // The next reload's two answers are held back until the test lets them go, on whichever way
    // the page calls (the page channel, else WebKit's script message handler).
    await app.driver.executeScript(`
      window.__held = [];
      window.__holdNext = 2;
      window.__released = 0;
      const holds = (text) => {
        const { cmd } = JSON.parse(text);
        if ((cmd === "get_sessions" || cmd === "get_folders") && window.__holdNext > 0) {
          window.__holdNext -= 1;
          return true;
        }
        return false;
      };
      const channel = window.__TAVRO_CHANNEL__;
      if (typeof channel === "function") {
        window.__TAVRO_CHANNEL__ = (text, reply) => {
          if (!holds(text)) return channel(text, reply);
          let answer = null;
          let released = false;
          const hand = () => { if (answer !== null && released) { reply(answer); window.__released += 1; } };
          window.__held.push(() => { released = true; hand(); });
          return channel(text, (answered) => { answer = answered; hand(); });
        };
      }
      const handler = window.webkit.messageHandlers.tavro;
      // Held from the window: a handler object nothing refers to may be collected and come back
      // as a new one, without the replacement below.
      window.__handler = handler;
      const original = handler.postMessage.bind(handler);
      handler.postMessage = (text) => {
        const reply = original(text);
        if (holds(text)) {
          return new Promise((resolve) => window.__held.push(() => reply.then((value) => { resolve(value); window.__released += 1; })));
        }
        return reply;
      };`);
    await page.createFolder("Old");
    await page.toast("Dossier créé avec succès");
    await page.until(async () => (await app.driver.executeScript("return window.__held.length")) === 2, "the first reload was not held");
    await page.createFolder("New");
    const sortedFolders = async () => (await page.folderNames()).sort();
    await untilEqual(sortedFolders, ["New", "Old", "Prod"], "the folders after the newer reload");
    await app.driver.executeScript("for (const release of window.__held) release();");
    await page.until(async () => (await app.driver.executeScript("return window.__released")) === 2, "the held answers did not arrive");
    // One more round trip through the page, so the late answers have been handled.
    await app.invoke("get_hostname");
    assert.deepEqual(await sortedFolders(), ["New", "Old", "Prod"]);
  });

  it("fills the sidebar's height and scrolls inside it when the sessions outgrow it", async () => {
    const base = { sessionType: "ssh", host: "127.0.0.1", port: 22, username: "tester", authType: "password" };
    for (let i = 0; i < 25; i++) {
      await app.invoke("save_session", { ...base, name: `bulk-${String(i).padStart(2, "0")}`, password: null, key: null, passphrase: null, description: null, folderId: null });
    }
    // A new folder reloads both lists.
    await page.createFolder("Many");
    await page.row(page.sessionRow("bulk-24"));
    const layout = await app.driver.executeScript(`
      const aside = document.querySelector("aside");
      const viewport = aside.querySelector(".mantine-ScrollArea-viewport");
      const last = [...aside.querySelectorAll("[data-session-id]")].pop();
      const before = last.getBoundingClientRect().bottom;
      viewport.scrollTop = viewport.scrollHeight;
      return {
        asideFits: aside.scrollHeight <= aside.clientHeight,
        viewportScrolls: viewport.scrollHeight > viewport.clientHeight,
        lastWasBelow: before > aside.getBoundingClientRect().bottom,
        reaches: viewport.getBoundingClientRect().bottom - aside.getBoundingClientRect().bottom,
      };`);
    assert.equal(layout.asideFits, true, "the sidebar itself overflows");
    assert.equal(layout.viewportScrolls, true, "the tree does not scroll");
    assert.equal(layout.lastWasBelow, true, "the last row was already in view");
    // The tree ends at the sidebar's padding, not below the window.
    assert.ok(layout.reaches <= 0 && layout.reaches >= -20, `the tree ends ${layout.reaches} px from the sidebar's bottom`);
  });

  it("keeps a folder row's chevron and folder icons at 16 px beside a 70-character name", async () => {
    const name = "A folder whose name runs on and on, far longer than the sidebar shows!";
    assert.equal(name.length, 70);
    await page.createFolder(name);
    const header = await page.row(page.folderRow(name));
    const icons = await app.driver.executeScript(
      `return [...arguments[0].querySelectorAll("svg")].slice(0, 2).map((icon) => {
         const box = icon.getBoundingClientRect();
         return { icon: icon.getAttribute("class"), width: box.width, height: box.height };
       });`,
      header,
    );
    assert.deepEqual(
      icons.map(({ width, height }) => [width, height]),
      [
        [16, 16],
        [16, 16],
      ],
      JSON.stringify(icons),
    );
    assert.match(icons[0].icon, /chevron/);
    assert.match(icons[1].icon, /folder/);
  });
});
