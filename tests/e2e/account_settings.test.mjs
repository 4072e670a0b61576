// The account dialog: a new user name and password, and sessions exported from one account and
// imported into another.

import assert from "node:assert/strict";
import { existsSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { startLoggedIn } from "./lib/page.mjs";

const SETTINGS = "Paramètres du compte";

describe("account settings", () => {
  let app;
  let page;
  before(async () => {
    ({ app, page } = await startLoggedIn("alice", "correct horse"));
    const folderId = await app.invoke("create_folder", { name: "Prod" });
    const session = { host: "127.0.0.1", port: 22, username: "tester", key: null, passphrase: null, description: null };
    await app.invoke("save_session", { ...session, name: "web", sessionType: "ssh", authType: "password", password: "pw-web-1", folderId });
    await app.invoke("save_session", { ...session, name: "shell", sessionType: "local", authType: "password", password: null, folderId: null });
    // A new login shows what was stored behind the page's back.
    await page.logout();
    await page.login("alice", "correct horse");
    await page.row(page.sessionRow("web"));
  });
  after(async () => {
    await app?.stop();
  });

  const exported = () => join(app.dirs.root, "backup.tavro");

  async function openSettings(tab) {
    await page.dismissToasts();
    await page.clickOn("//header//button[@aria-label='Paramètres']", "no settings button");
    await page.waitModal(SETTINGS);
    await page.clickOn(`${page.modal(SETTINGS)}//button[@role='tab'][normalize-space(.)=${JSON.stringify(tab)}]`, `no tab ${tab}`);
  }

  async function closeSettings() {
    await page.clickOn(`${page.modal(SETTINGS)}//button[contains(@class, 'mantine-Modal-close')]`, "no close button");
    await page.waitModalGone(SETTINGS);
  }

  it("changes the user name, and the header shows it at once", async () => {
    await openSettings("Nom d'utilisateur");
    assert.equal(await page.value("Entrez votre nouveau nom d'utilisateur"), "alice");
    await page.fill("Entrez votre nouveau nom d'utilisateur", "alice2");
    await page.press("Modifier", page.modal(SETTINGS));
    await page.toast("Nom d'utilisateur modifié avec succès");
    await page.waitModalGone(SETTINGS);
    await page.untilEqual(() => page.headerName(), "alice2", "the name in the header");
  });

  it("changes the password with Enter: the new one logs in and the stored secrets still open", async () => {
    await openSettings("Mot de passe");
    await page.fill("Entrez votre mot de passe actuel", "correct horse");
    await page.fill("Entrez votre nouveau mot de passe", "battery staple");
    await page.fill("Confirmez votre nouveau mot de passe", "battery staple");
    // Enter in the last field changes it, as the button does.
    await (await page.input("Confirmez votre nouveau mot de passe")).sendKeys(Key.ENTER);
    await page.toast("Mot de passe modifié avec succès");
    await page.waitModalGone(SETTINGS);

    await page.logout();
    await page.login("alice2", "battery staple");
    await page.rowMenu(page.sessionRow("web"), "Modifier");
    await page.waitModal("Modifier la session");
    await page.until(async () => (await page.value("Laissez vide pour saisie interactive")) === "pw-web-1", "the password did not open");
    await page.press("Annuler", page.modal("Modifier la session"));
    await page.waitModalGone("Modifier la session");
  });

  it("exports every session to the path chosen in the save dialog", async () => {
    app.setDialogs([{ dialog: "save", answer: exported() }]);
    await openSettings("Import/Export");
    await page.fill("Minimum 8 caractères", "export-pass");
    await page.press("Exporter", page.modal(SETTINGS));
    await page.toast("Sessions exportées avec succès");
    await page.untilEqual(() => page.value("Minimum 8 caractères"), "", "the export password field");
    assert.ok(existsSync(exported()) && statSync(exported()).size > 0, "no export file");
    const dialogs = app.log().filter((line) => line.kind === "dialog");
    assert.equal(dialogs.length, 1);
    const details = JSON.stringify(dialogs[0]);
    assert.match(details, /tavro-sessions-\d{13}\.tavro/);
    assert.match(details, /Tavro Sessions/);
    await closeSettings();
  });

  it("imports the file into a second account; a wrong password is refused with its text", async () => {
    await page.logout();
    await page.register("bob", "bob password");
    await page.login("bob", "bob password");
    await page.untilEqual(() => page.rootNames(), [], "bob's root sessions");

    await openSettings("Import/Export");
    await page.chooseFile(`${page.modal(SETTINGS)}//input[@type='file']`, exported());
    await page.row(`${page.modal(SETTINGS)}//button[normalize-space(.)='backup.tavro']`);
    await page.fill("Mot de passe utilisé lors de l'export", "wrong-pass");
    await page.press("Importer", page.modal(SETTINGS));
    await page.toast("Échec de l'import: Mot de passe incorrect ou fichier corrompu");

    await page.fill("Mot de passe utilisé lors de l'export", "export-pass");
    await page.press("Importer", page.modal(SETTINGS));
    await page.toast("2 session(s) importée(s)");
    await page.row(`${page.modal(SETTINGS)}//button[normalize-space(.)='Sélectionner un fichier']`);
    await closeSettings();

    await page.until(async () => JSON.stringify(await page.rootNames()) === '["shell"]', "the imported root sessions are not shown");
    await page.row(page.folderRow("Prod"));
    await page.untilEqual(() => page.names("[data-folder-id]"), ["web"], "the sessions of Prod");
    const web = (await app.invoke("get_sessions")).find((session) => session.name === "web");
    assert.equal((await app.invoke("get_session_credentials", { sessionId: web.id })).password, "pw-web-1");
  });
});
