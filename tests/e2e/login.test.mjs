// Creating an account, logging in and out, as a user does it in the window.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { By, located, PAGE_TIMEOUT, startTavro } from "./lib/tavro.mjs";

const NAME = "input[placeholder=\"Entrez votre nom d'utilisateur\"]";
const PASSWORD = "input[placeholder='Entrez votre mot de passe']";
const CONFIRMATION = "input[placeholder='Confirmez votre mot de passe']";

describe("login screen", () => {
  let app;
  before(async () => {
    app = await startTavro();
  });
  after(async () => {
    await app?.stop();
  });

  async function fill(css, text) {
    const input = await located(app.driver, By.css(css));
    await input.clear();
    if (text) await input.sendKeys(text);
  }
  const value = (css) => app.find(css).getAttribute("value");
  // Labels sit in spans inside the buttons and tabs; a click on the label reaches its button.
  const tab = (label) => app.findByText(label);
  async function press(label) {
    await (await app.findByText(label)).click();
  }
  // The text of the form's alert once it says `text` (the toasts are alerts too, outside the form).
  async function formAlert(text) {
    const alert = await located(
      app.driver,
      By.xpath(`//form//*[@role='alert'][contains(normalize-space(.), ${JSON.stringify(text)})]`),
      PAGE_TIMEOUT,
      `no alert with ${text}`,
    );
    return alert.getAttribute("textContent");
  }
  async function headerName() {
    const name = await located(app.driver, By.css("[data-testid='header-username']"), 15000);
    return name.getText();
  }

  it("refuses a short password in the page, before any call", async () => {
    await (await tab("Inscription")).click();
    await fill(NAME, "bo");
    await fill(PASSWORD, "1234567");
    await fill(CONFIRMATION, "1234567");
    await press("Créer un compte");
    // The back end would name the short user name first: this text can only come from the page.
    assert.match(await formAlert("Le mot de passe"), /Le mot de passe doit contenir au moins 8 caractères/);
    await (await tab("Connexion")).click();
    await fill(PASSWORD, "1234567");
    await press("Se connecter");
    assert.match(await formAlert("Utilisateur non trouvé"), /Utilisateur non trouvé/);
  });

  it("registers, then logs in and shows the user's name in the header", async () => {
    await (await tab("Inscription")).click();
    await fill(NAME, "alice");
    await fill(PASSWORD, "correct horse");
    await fill(CONFIRMATION, "correct horse");
    await press("Créer un compte");
    const { title, message } = await app.notifications.next("Compte créé!");
    assert.deepEqual({ title, message }, { title: "Compte créé!", message: "Vous pouvez maintenant vous connecter" });
    // Back on the login tab with the name kept and the password emptied.
    await app.findByText("Se connecter");
    assert.equal(await value(NAME), "alice");
    assert.equal(await value(PASSWORD), "");
    await fill(PASSWORD, "correct horse");
    await press("Se connecter");
    assert.equal(await headerName(), "alice");
    await app.findByText("Déconnexion");
  });

  it("logs out to a login screen that gives the user name again, with the password empty", async () => {
    // The registration's toast stands over the header's right end until it closes by itself.
    // The driver may report the closing toast's nodes as stale while React removes them: look again.
    await app.driver.wait(
      async () => {
        try {
          return (await app.driver.findElements(By.xpath("//*[normalize-space(.)='Compte créé!']"))).length === 0;
        } catch (e) {
          if (e.name === "StaleElementReferenceError") return false;
          throw e;
        }
      },
      PAGE_TIMEOUT,
      "the toast did not close",
    );
    await press("Déconnexion");
    await located(app.driver, By.css(NAME), PAGE_TIMEOUT);
    assert.equal(await value(NAME), "alice");
    assert.equal(await value(PASSWORD), "");
    assert.equal((await app.driver.findElements(By.css("[data-testid='header-username']"))).length, 0);
  });

  it("a wrong password shows the back end's text and empties only the password", async () => {
    await fill(NAME, "alice");
    await fill(PASSWORD, "wrong horse");
    await press("Se connecter");
    assert.match(await formAlert("Mot de passe incorrect"), /Erreur[\s\S]*Mot de passe incorrect/);
    assert.equal(await value(NAME), "alice");
    assert.equal(await value(PASSWORD), "");
  });
});
