// Where the keyboard is as a user goes on: at start, after registering, after a refused login and
// after a logout, in a tab just opened or selected, in the editor, and back in the terminal once a
// dialog of the SFTP panel has closed, the sidebar has been hidden or shown, or the SFTP panel has
// closed or opened. The keys go to whatever has the focus, as a person's typing does: nothing is clicked
// into first.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { Page } from "./lib/page.mjs";
import { SftpFixture } from "./lib/sftp-fixture.mjs";
import { localSession } from "./lib/sshd.mjs";
import { By, located, PAGE_TIMEOUT, startTavro } from "./lib/tavro.mjs";
import { waitForScreen } from "./lib/terminal.mjs";

const USER = "alice";
const PASSWORD = "correct horse";

// Keys pressed with no element named: they reach whatever the page has focused.
const typed = (app, ...keys) => app.driver.actions().sendKeys(...keys).perform();

describe("keyboard focus on the login screen", () => {
  let app;
  let page;
  before(async () => {
    app = await startTavro();
    page = new Page(app);
  });
  after(() => app?.stop());

  it("at start the user-name field takes what is typed", async () => {
    await typed(app, "bob");
    assert.equal(await page.value("Entrez votre nom d'utilisateur"), "bob");
    await page.fill("Entrez votre nom d'utilisateur", "");
  });

  it("after registering, and after a refused login, the password field takes what is typed", async () => {
    await page.register(USER, PASSWORD);
    await typed(app, "wrong horse", Key.ENTER);
    await located(
      app.driver,
      By.xpath("//form//*[@role='alert'][contains(normalize-space(.), 'Mot de passe incorrect')]"),
      PAGE_TIMEOUT,
      "the typed password did not reach the password field after registering",
    );
    assert.equal(await page.value("Entrez votre mot de passe"), "");
    await typed(app, PASSWORD, Key.ENTER);
    await page.until(async () => (await page.headerName()) === USER, "the password typed after the refusal did not log in", 20000);
  });

  it("after a logout the user name is given again and the password field takes what is typed", async () => {
    await page.logout();
    assert.equal(await page.value("Entrez votre nom d'utilisateur"), USER);
    await typed(app, PASSWORD, Key.ENTER);
    await page.until(async () => (await page.headerName()) === USER, "the password typed after the logout did not log in", 20000);
  });
});

describe("keyboard focus in the main window", () => {
  const fixture = new SftpFixture();
  let remote;
  let app;
  let panel;
  let work;

  before(async () => {
    ({ remote, app, panel, work } = await fixture.start("keyboard", { sessions: [localSession("shell")] }));
    await remote.must(`printf 'line one\\n' > '${work}/note.txt' && chmod 644 '${work}/note.txt'`);
  });

  after(() => fixture.end());

  const selectedTab = () =>
    app.driver.executeScript(`return document.querySelector("[role=tab][data-connection-id][aria-selected=true]")?.dataset.connectionId ?? null`);
  async function openSaved(name) {
    const count = async () => (await app.driver.findElements(By.css("[role=tab][data-connection-id]"))).length;
    const before = await count();
    await app.driver.actions().doubleClick(await located(app.driver, By.xpath(`//aside//*[normalize-space(text())="${name}"]`))).perform();
    await app.driver.wait(async () => (await count()) === before + 1, 20000, `no tab for ${name}`);
    return selectedTab();
  }

  it("a tab opened by a double-click takes the keyboard: what is typed next runs in its shell", async () => {
    const id = await openSaved("web");
    await waitForScreen(app, id, /\$\s*$/m);
    await typed(app, `echo avant-clic-$((6*7))`, Key.ENTER);
    await waitForScreen(app, id, /^avant-clic-42\s*$/m);
  });

  it("a tab selected in the strip takes the keyboard", async () => {
    const local = await openSaved("shell");
    await waitForScreen(app, local, /\S/);
    await (await app.find(`[role=tab][data-connection-id="0"]`)).click();
    await app.driver.wait(async () => (await selectedTab()) === "0", PAGE_TIMEOUT, "the tab was not selected");
    await typed(app, `echo choisi-$((6*7))`, Key.ENTER);
    await waitForScreen(app, "0", /^choisi-42\s*$/m);
  });

  it("after Appliquer in the permissions dialog the terminal has the keyboard", async () => {
    await (await located(app.driver, By.css("[aria-label='Ouvrir SFTP']"))).click();
    await panel.waitForPath((path) => path.startsWith("/"), 20000);
    await panel.enter(work);
    await panel.rowMenu(`${work}/note.txt`, "Modifier permissions");
    await panel.fillDialog("Modifier les permissions", "600", "Appliquer");
    await panel.toast("Permissions modifiées");
    await panel.dialogGone("Modifier les permissions");
    assert.equal((await remote.must(`stat -c %a '${work}/note.txt'`)).toString().trim(), "600");
    await typed(app, `echo droits-$((6*7))`, Key.ENTER);
    await waitForScreen(app, "0", /^droits-42\s*$/m);
  });

  it("the editor opens with the keyboard in its text, and after Sauvegarder the terminal has it again", async () => {
    await panel.rowMenu(`${work}/note.txt`, "Éditer");
    await panel.dialog("Éditer: note.txt");
    await app.driver
      .wait(async () => app.driver.executeScript("return document.activeElement?.closest('.cm-content') != null"), PAGE_TIMEOUT)
      .catch(async () => {
        const where = await app.driver.executeScript("return document.activeElement?.outerHTML.slice(0, 120) ?? null");
        assert.fail(`the editor's text does not have the keyboard; it is on ${where}`);
      });
    await typed(app, "edited ");
    const firstLine = await located(app.driver, By.css(".cm-content .cm-line"));
    await app.driver.wait(
      async () => (await firstLine.getAttribute("textContent")) === "edited line one",
      PAGE_TIMEOUT,
      "the editor did not take the typed text",
    );
    await panel.pressInDialog("Éditer: note.txt", "Sauvegarder");
    await panel.toast("Fichier sauvegardé");
    await panel.dialogGone("Éditer: note.txt");
    assert.equal((await remote.read(`${work}/note.txt`)).toString(), "edited line one\n");
    await typed(app, `echo sauve-$((6*7))`, Key.ENTER);
    await waitForScreen(app, "0", /^sauve-42\s*$/m);
  });

  it("after the sidebar is hidden or shown, and the SFTP panel closed or opened, the terminal has the keyboard", async () => {
    for (const [button, word] of [
      ["Masquer la barre latérale", "cachee"],
      ["Afficher la barre latérale", "montree"],
      ["Fermer SFTP", "ferme"],
      ["Ouvrir SFTP", "ouvert"],
    ]) {
      await (await located(app.driver, By.css(`[aria-label='${button}']`))).click();
      if (button === "Ouvrir SFTP") await panel.waitForPath((path) => path.startsWith("/"), 20000);
      else if (button === "Fermer SFTP") await app.driver.wait(async () => (await app.driver.findElements(By.css("[data-sftp-panel]"))).length === 0, PAGE_TIMEOUT);
      await typed(app, `echo ${word}-$((6*7))`, Key.ENTER);
      await waitForScreen(app, "0", new RegExp(`^${word}-42\\s*$`, "m"));
    }
  });
});
