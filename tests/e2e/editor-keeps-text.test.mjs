// The SFTP editor with real keys: text typed and not saved is dropped only once the user says so
// in WebKit's own confirm, and Ctrl+S saves as "Sauvegarder" does.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { SftpFixture } from "./lib/sftp-fixture.mjs";
import { By, located, PAGE_TIMEOUT } from "./lib/tavro.mjs";

const QUESTION = "Les modifications non sauvegardées seront perdues. Fermer l'éditeur ?";
const TITLE = "Éditer: note.txt";

describe("the editor keeps what the user typed", () => {
  const fixture = new SftpFixture();
  let remote;
  let app;
  let panel;
  let work;

  before(async () => {
    ({ remote, app, panel, work } = await fixture.start("editor"));
    await remote.must(`printf 'line one\\n' > '${work}/note.txt'`);
    await (await located(app.driver, By.css("[aria-label='Ouvrir SFTP']"))).click();
    await panel.waitForPath((path) => path.startsWith("/"), 20000);
    await panel.enter(work);
  });
  after(() => fixture.end());

  // Keys pressed with no element named: they reach whatever the page has focused.
  const typed = (...keys) => app.driver.actions().sendKeys(...keys).perform();
  const firstLine = () => app.driver.executeScript(`return document.querySelector(".cm-content .cm-line")?.textContent ?? null`);
  async function openAndType(text) {
    await panel.rowMenu(`${work}/note.txt`, "Éditer");
    await panel.dialog(TITLE);
    await app.driver.wait(
      async () => app.driver.executeScript("return document.activeElement?.closest('.cm-content') != null"),
      PAGE_TIMEOUT,
      "the editor's text does not have the keyboard",
    );
    await typed(text);
    await app.driver.wait(async () => (await firstLine()) === `${text}line one`, PAGE_TIMEOUT, "the editor did not take the text");
  }
  async function answerConfirm(accept) {
    const prompt = await app.driver.wait(() => app.driver.switchTo().alert().catch(() => null), PAGE_TIMEOUT, "no confirm");
    assert.equal(await prompt.getText(), QUESTION);
    await (accept ? prompt.accept() : prompt.dismiss());
  }

  it("Escape with unsaved text asks; refused, the text stays; accepted, the dialog closes and the file is as it was", async () => {
    await openAndType("typed ");
    await typed(Key.ESCAPE);
    await answerConfirm(false);
    await panel.dialog(TITLE);
    assert.equal(await firstLine(), "typed line one");
    await panel.pressInDialog(TITLE, "Annuler");
    await answerConfirm(true);
    await panel.dialogGone(TITLE);
    assert.equal((await remote.read(`${work}/note.txt`)).toString(), "line one\n");
  });

  it("Ctrl+S saves what was typed and closes the editor", async () => {
    await openAndType("saved ");
    await typed(Key.chord(Key.CONTROL, "s"));
    await panel.toast("Fichier sauvegardé");
    await panel.dialogGone(TITLE);
    assert.equal((await remote.read(`${work}/note.txt`)).toString(), "saved line one\n");
  });
});
