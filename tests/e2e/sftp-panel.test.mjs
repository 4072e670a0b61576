// Browsing and changing remote files from the SFTP panel of a terminal tab, checked over SSH.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { shownText } from "./lib/layout.mjs";
import { SftpFixture } from "./lib/sftp-fixture.mjs";
import { By, located, PAGE_TIMEOUT } from "./lib/tavro.mjs";

describe("SFTP panel", () => {
  const fixture = new SftpFixture();
  let remote;
  let app;
  let panel;
  let home;
  let work;

  before(async () => {
    ({ remote, app, panel, home, work } = await fixture.start("panel"));
    await remote.must(`mkdir -p '${work}/inner' && printf 'line one\\r\\nline two\\r\\n' > '${work}/crlf.txt' && printf 'line one\\n' > '${work}/note.txt'`);
  });

  after(() => fixture.end());

  it("opens at the home directory, goes into a folder and back up, and stops at /", async () => {
    assert.equal(await panel.open("web"), home);
    await panel.enter(work);
    await panel.enter(`${work}/inner`);
    await panel.toolbar("Dossier parent");
    await panel.waitForPath(work);
    const details = await panel.details(`${work}/crlf.txt`);
    assert.match(details, /^20\.00 B • \S/);
    assert.match(await panel.details(`${work}/inner`), /^ • \S/);
    const up = await located(app.driver, By.css("[aria-label='Dossier parent']"));
    for (let steps = 0; (await panel.currentPath()) !== "/" && steps < 20; steps++) {
      const before = await panel.currentPath();
      await up.click();
      await panel.waitForPath((path) => path !== before);
    }
    assert.equal(await panel.currentPath(), "/");
    assert.equal(await up.getAttribute("disabled"), "true");
    await panel.toolbar("Retour au répertoire home");
    await panel.waitForPath(home);
  });

  // Enter in a dialog's field confirms it, as its button does.
  it("creates a folder and a file with Enter, and refuses a new file over one that exists", async () => {
    await panel.enter(work);
    await panel.toolbar("Nouveau dossier");
    await panel.fillDialog("Nouveau dossier", "made", null);
    await panel.row(`${work}/made`);
    assert.equal((await remote.must(`test -d '${work}/made' && echo dir`)).toString().trim(), "dir");

    await panel.toolbar("Nouveau fichier");
    await panel.fillDialog("Nouveau fichier", "script.py", null);
    await panel.toast('Fichier "script.py" créé');
    await panel.row(`${work}/script.py`);
    assert.equal((await remote.read(`${work}/script.py`)).length, 0);

    await panel.toolbar("Nouveau fichier");
    await panel.fillDialog("Nouveau fichier", "crlf.txt", "Créer");
    await panel.toast("Impossible de créer le fichier");
    await panel.cancelDialog("Nouveau fichier");
    assert.equal((await remote.read(`${work}/crlf.txt`)).toString(), "line one\r\nline two\r\n");
  });

  it("renames an entry and sets its permissions to 755, each with Enter", async () => {
    await panel.rowMenu(`${work}/script.py`, "Renommer");
    assert.equal(await panel.dialogValue("Renommer"), "script.py");
    await panel.fillDialog("Renommer", "tool.sh", null);
    await panel.row(`${work}/tool.sh`);
    await panel.rowGone(`${work}/script.py`);
    assert.equal(await remote.exists(`${work}/script.py`), false);

    await panel.rowMenu(`${work}/tool.sh`, "Modifier permissions");
    assert.equal(await panel.dialogValue("Modifier les permissions"), (await remote.must(`stat -c %a '${work}/tool.sh'`)).toString().trim());
    await panel.fillDialog("Modifier les permissions", "755", null);
    await panel.toast("Permissions modifiées");
    assert.equal((await remote.must(`stat -c %a '${work}/tool.sh'`)).toString().trim(), "755");
    await panel.dialogGone("Modifier les permissions");
    await panel.rowMenu(`${work}/tool.sh`, "Modifier permissions");
    assert.equal(await panel.dialogValue("Modifier les permissions"), "755");
    await panel.cancelDialog("Modifier les permissions");
  });

  it("shows a name too long for the list whole on hover", async () => {
    const name = "compte-rendu-de-la-reunion-trimestrielle-du-service-informatique-2026-03.txt";
    await remote.must(`touch '${work}/${name}'`);
    await panel.refresh();
    const row = await panel.row(`${work}/${name}`);
    const text = await shownText(app.driver, await row.findElement(By.css(".sftp-entry-name")));
    assert.notEqual(text.shown, name, "the name fits whole: the test needs a longer one");
    assert.equal(text.title, name);
  });

  it("edits a CRLF text file and saves it with its CRLF line breaks", async () => {
    await panel.rowMenu(`${work}/crlf.txt`, "Éditer");
    await panel.dialog("Éditer: crlf.txt");
    const firstLine = await located(app.driver, By.css(".cm-content .cm-line"));
    assert.equal(await firstLine.getAttribute("textContent"), "line one");
    await firstLine.click();
    const content = await app.find(".cm-content");
    await content.sendKeys("\uE011", "edited "); // Home, then the text
    await app.driver.wait(
      async () => (await firstLine.getAttribute("textContent")) === "edited line one",
      PAGE_TIMEOUT,
      "the editor did not take the typed text",
    );
    await panel.pressInDialog("Éditer: crlf.txt", "Sauvegarder");
    await panel.toast("Fichier sauvegardé");
    await panel.dialogGone("Éditer: crlf.txt");
    assert.equal((await remote.read(`${work}/crlf.txt`)).toString(), "edited line one\r\nline two\r\n");
  });

  it("does not open a file over 16 MiB in the editor, and says so", async () => {
    await remote.must(`truncate -s 17M '${work}/huge.txt'`);
    await panel.refresh();
    await panel.rowMenu(`${work}/huge.txt`, "Éditer");
    await panel.toast("Impossible de lire le fichier");
    assert.equal((await app.driver.findElements(By.css(".cm-content"))).length, 0);
  });

  it("deletes a folder with everything in it, without asking", async () => {
    await remote.must(`mkdir -p '${work}/tree/a' '${work}/tree/b' && echo x > '${work}/tree/a/x.txt' && echo y > '${work}/tree/y.txt'`);
    await panel.refresh();
    await panel.rowMenu(`${work}/tree`, "Supprimer");
    await panel.toast('"tree" supprimé');
    await panel.rowGone(`${work}/tree`);
    assert.equal(await remote.exists(`${work}/tree`), false);
  });

  describe("the editor keeps what the user typed, with real keys", () => {
    const QUESTION = "Les modifications non sauvegardées seront perdues. Fermer l'éditeur ?";
    const TITLE = "Éditer: note.txt";
    // Keys pressed with no element named reach whatever the page has focused.
    const typed = (...keys) => app.driver.actions().sendKeys(...keys).perform();
    const firstLine = () => app.driver.executeScript(`return document.querySelector(".cm-content .cm-line")?.textContent ?? null`);

    async function openAndType(text) {
      await panel.rowMenu(`${work}/note.txt`, "Éditer");
      await panel.dialog(TITLE);
      await app.driver.wait(
        () => app.driver.executeScript("return document.activeElement?.closest('.cm-content') != null"),
        PAGE_TIMEOUT,
        "the editor's text does not have the keyboard",
      );
      await typed(text);
      await app.driver.wait(async () => (await firstLine()) === `${text}line one`, PAGE_TIMEOUT, "the editor did not take the text");
    }
    // Does `leave` and answers the confirm it opens; WebKit's confirm is a user prompt, answered
    // through the driver. A key's action returns only once the prompt is answered, so it is waited
    // for afterwards, and the prompt is answered before its text is checked.
    async function leaveAnswering(leave, accept) {
      const left = leave();
      let question;
      try {
        const prompt = await app.driver.wait(() => app.driver.switchTo().alert().catch(() => null), PAGE_TIMEOUT, "leaving asked nothing");
        question = await prompt.getText();
        await (accept ? prompt.accept() : prompt.dismiss());
      } finally {
        await left;
      }
      assert.equal(question, QUESTION);
    }

    it("Escape or Annuler with unsaved text asks; refused, the text stays; accepted, the dialog closes and the file is as it was", async () => {
      await openAndType("typed ");
      await leaveAnswering(() => typed(Key.ESCAPE), false);
      await panel.dialog(TITLE);
      assert.equal(await firstLine(), "typed line one");
      await leaveAnswering(() => panel.pressInDialog(TITLE, "Annuler"), false);
      assert.equal(await firstLine(), "typed line one");
      await leaveAnswering(() => typed(Key.ESCAPE), true);
      await panel.dialogGone(TITLE);
      assert.equal((await remote.read(`${work}/note.txt`)).toString(), "line one\n");
    });

    it("Ctrl+S saves what was typed and closes the editor", async () => {
      await openAndType("saved ");
      await app.driver.actions().keyDown(Key.CONTROL).sendKeys("s").keyUp(Key.CONTROL).perform();
      await panel.toast("Fichier sauvegardé");
      await panel.dialogGone(TITLE);
      assert.equal((await remote.read(`${work}/note.txt`)).toString(), "saved line one\n");
    });
  });
});
