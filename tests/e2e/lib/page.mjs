// What a user does on the page, as steps the end-to-end tests share: accounts, the
// session tree's buttons and menus, the session form, toasts.

import assert from "node:assert/strict";
import { Key } from "selenium-webdriver";
import { By, clickBlocker, located, PAGE_TIMEOUT, startTavro } from "./tavro.mjs";

// A fresh program with one account, logged in: { app, page }. Ends the program when a step fails,
// since the caller gets no app to stop.
export async function startLoggedIn(username, password) {
  const app = await startTavro();
  try {
    const page = new Page(app);
    await page.register(username, password);
    await page.login(username, password);
    return { app, page };
  } catch (e) {
    await app.stop();
    throw e;
  }
}

// An XPath string literal (XPath has no escapes: quotes are joined with concat).
function literal(text) {
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text.split('"').map((part) => `"${part}"`).join(`, '"', `)})`;
}

// States that pass by themselves: a node the page is replacing, a closing dialog's overlay or a
// toast still over the target, a row still moving into place.
const PASSING = new Set([
  "StaleElementReferenceError",
  "NoSuchElementError",
  "ElementClickInterceptedError",
  "ElementNotInteractableError",
]);

export class Page {
  constructor(app) {
    this.app = app;
    this.driver = app.driver;
  }

  // Waits for the condition, looking again when the driver calls a node stale.
  async until(condition, message, timeout = PAGE_TIMEOUT) {
    return this.driver.wait(
      async () => {
        try {
          return await condition();
        } catch (e) {
          if (PASSING.has(e.name)) return false;
          throw e;
        }
      },
      timeout,
      message,
    );
  }

  // Waits until `read()` gives `expected` (compared as JSON); fails with the last value read.
  async untilEqual(read, expected, what) {
    let last;
    try {
      await this.until(async () => JSON.stringify((last = await read())) === JSON.stringify(expected), what);
    } catch {
      assert.deepEqual(last, expected, what);
    }
  }

  async input(placeholder) {
    const xpath = `//*[self::input or self::textarea][@placeholder=${literal(placeholder)}]`;
    return located(this.driver, By.xpath(xpath), PAGE_TIMEOUT, `no field ${placeholder}`);
  }

  async fill(placeholder, text) {
    const input = await this.input(placeholder);
    // Select everything first: clear() does not reach React's value tracking.
    await input.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    if (text) await input.sendKeys(text);
  }

  async value(placeholder) {
    return (await this.input(placeholder)).getAttribute("value");
  }

  // The visible button whose own text is `label`, inside `scope` (an XPath prefix) when given.
  async press(label, scope = "") {
    const xpath = `${scope}//button[normalize-space(.)=${literal(label)}][not(@disabled)][not(@data-loading)]`;
    await this.clickOn(xpath, `no button ${label} to press`);
  }

  // Clicks the first shown element of `xpath` once nothing stands over it.
  async clickOn(xpath, message) {
    await this.until(async () => {
      // Hidden tab panels keep their buttons: take the first one shown.
      let element = null;
      for (const candidate of await this.driver.findElements(By.xpath(xpath))) {
        if (await candidate.isDisplayed()) {
          element = candidate;
          break;
        }
      }
      if (element === null) return false;
      // The driver neither scrolls a dialog's own overflow nor always says when a toast stands
      // over the target (the click then lands on the toast): bring the target into view, and wait
      // while something else is on top of its centre or while it still moves (a dialog whose
      // content is still settling its size).
      const covered = (await clickBlocker(this.driver, element, { scroll: true })) !== "";
      if (covered) return false;
      await element.click();
      return true;
    }, message);
  }

  // Inside the open modal titled `title`.
  modal(title) {
    return `//section[@role='dialog'][.//*[normalize-space(.)=${literal(title)}]]`;
  }

  async waitModal(title) {
    await located(this.driver, By.xpath(this.modal(title)), PAGE_TIMEOUT, `no dialog ${title}`);
  }

  async waitModalGone(title) {
    await this.until(async () => (await this.driver.findElements(By.xpath(this.modal(title)))).length === 0, `dialog ${title} stays`);
  }

  // A Mantine select: open it by its label, then pick the option.
  async choose(label, option) {
    await this.clickOn(`//label[starts-with(normalize-space(.), ${literal(label)})]/following::input[1]`, `no select ${label}`);
    await this.clickOn(`//*[@role='option'][normalize-space(.)=${literal(option)}]`, `no option ${option}`);
  }

  // The next toast saying `text` (its title or message), recorded as it appeared: it may have
  // closed again by the time the test looks.
  async toast(text, timeout = PAGE_TIMEOUT) {
    return this.app.notifications.next(text, timeout);
  }

  // Closes every toast, so none stands over the header or the tree.
  async dismissToasts() {
    await this.driver.executeScript(
      "for (const b of document.querySelectorAll('.mantine-Notification-root button')) b.click();",
    );
    await this.until(async () => (await this.driver.findElements(By.css(".mantine-Notification-root"))).length === 0, "toasts stay");
  }

  async register(username, password) {
    await this.clickOn("//button[@role='tab'][normalize-space(.)='Inscription']", "no tab Inscription");
    await this.fill("Entrez votre nom d'utilisateur", username);
    await this.fill("Entrez votre mot de passe", password);
    await this.fill("Confirmez votre mot de passe", password);
    await this.press("Créer un compte");
    await this.toast("Vous pouvez maintenant vous connecter");
  }

  async login(username, password) {
    await this.fill("Entrez votre nom d'utilisateur", username);
    await this.fill("Entrez votre mot de passe", password);
    await this.press("Se connecter");
    await this.until(async () => (await this.headerName()) === username, `${username} is not logged in`, 20000);
  }

  async logout() {
    await this.dismissToasts();
    await this.press("Déconnexion");
    await this.input("Entrez votre nom d'utilisateur");
  }

  async headerName() {
    const names = await this.driver.findElements(By.css("[data-testid='header-username']"));
    return names.length ? names[0].getText() : null;
  }

  sessionRow(name) {
    return `//aside//*[@data-session-id][.//p[normalize-space(.)=${literal(name)}]]`;
  }

  folderRow(name) {
    return `//aside//*[@data-folder-header][.//p[normalize-space(.)=${literal(name)}]]`;
  }

  async row(xpath) {
    return located(this.driver, By.xpath(xpath), PAGE_TIMEOUT, `no row ${xpath}`);
  }

  // The names of the session rows under `css` (the root zone, or one folder), top to bottom.
  async names(css) {
    return this.driver.executeScript(
      `const box = document.querySelector(arguments[0]);
       return box ? [...box.querySelectorAll("[data-session-id] p:first-child")].map((p) => p.textContent) : null;`,
      css,
    );
  }

  async rootNames() {
    return this.names("[data-root-zone]");
  }

  async folderNames() {
    return this.driver.executeScript(
      `return [...document.querySelectorAll("aside [data-folder-header] p:first-of-type")].map((p) => p.textContent);`,
    );
  }

  // The menu of a tree row, then its entry.
  async rowMenu(rowXpath, entry) {
    await this.clickOn(`${rowXpath}//button[@aria-haspopup]`, `no menu on ${rowXpath}`);
    await this.clickOn(`//*[@role='menuitem'][normalize-space(.)=${literal(entry)}]`, `no entry ${entry}`);
  }

  async createFolder(name) {
    await this.press("Dossier", "//aside");
    await this.waitModal("Créer un dossier");
    await this.fill("Entrez le nom du dossier", name);
    // Enter in the field creates, as the button does; keys reach the field while the dialog still
    // opens, where a click may land beside a button that is still growing into place.
    await (await this.input("Entrez le nom du dossier")).sendKeys(Key.ENTER);
    await this.waitModalGone("Créer un dossier");
  }

  // Fills the open session form; `fields` names only what differs from a new session.
  async fillSessionForm({ name, host, username, password, auth, key, keyFile, folder }) {
    if (name !== undefined) await this.fill("Production Server", name);
    if (host !== undefined) await this.fill("192.168.1.100", host);
    if (username !== undefined) await this.fill("root", username);
    if (folder !== undefined) await this.choose("Dossier (optionnel)", folder);
    if (auth !== undefined) await this.choose("Type d'authentification", auth);
    if (password !== undefined) await this.fill("Laissez vide pour saisie interactive", password);
    if (key !== undefined) await this.fill("-----BEGIN OPENSSH PRIVATE KEY-----\n...", key);
    if (keyFile !== undefined) await this.chooseFile(`${this.modal("Nouvelle session")}//input[@type='file']`, keyFile);
  }

  // The web view's own file picker: under the driver it takes the file through its input.
  async chooseFile(inputXpath, path) {
    const input = await located(this.driver, By.xpath(inputXpath), PAGE_TIMEOUT, "no file input");
    await this.driver.executeScript("arguments[0].style.display = 'block';", input);
    await input.sendKeys(path);
  }

  // Drags a tree row with the mouse until its centre stands on the centre of the target, as the
  // target was before the drag (rows the sorting shifts aside keep their place as targets), and
  // lets go only once the page has the row over the target: on a slow frame the pointer runs ahead
  // of the page, and a release then drops the row on whatever it passed on the way.
  // `whileOver`, when given, runs once the row is over the target, before the drop, with the
  // pointer's place and the dragged row's drag id.
  async drag(fromXpath, toXpath, whileOver = null) {
    const centre = async (xpath) => {
      const rect = await (await this.row(xpath)).getRect();
      return { x: Math.round(rect.x + rect.width / 2), y: Math.round(rect.y + rect.height / 2) };
    };
    const active = await this.dragId(fromXpath);
    const over = await this.dragId(toXpath);
    const from = await centre(fromXpath);
    const to = await centre(toXpath);
    const at = (x, y) => this.driver.actions({ async: true }).move({ origin: "viewport", x, y }).perform();
    await at(from.x, from.y);
    await this.driver.actions({ async: true }).press().perform();
    // Past the 8 px that start a drag, then towards the target in steps.
    for (const dy of [3, 6, 12]) await at(from.x, from.y + dy);
    for (let step = 1; step <= 5; step++) {
      await at(Math.round(from.x + ((to.x - from.x) * step) / 5), Math.round(from.y + 12 + ((to.y - from.y - 12) * step) / 5));
    }
    try {
      await waitForDragOver(this.driver, active, over);
      if (whileOver) await whileOver({ pointer: to, active });
    } finally {
      // A failed step leaves no button held for the tests after it.
      await this.driver.actions({ async: true }).release().perform();
    }
  }

  // The id under which the tree's drag and drop knows a row: a folder header, the root zone or a
  // session row.
  async dragId(xpath) {
    return this.driver.executeScript(
      `const row = arguments[0];
       if (row.dataset.folderHeader !== undefined) return "folder-" + row.dataset.folderHeader;
       if (row.dataset.rootZone !== undefined) return "root";
       return row.dataset.sessionId;`,
      await this.row(xpath),
    );
  }
}

// Waits until the page's drag and drop has the item `active` over the drop target `over`, as its
// live region tells screen readers (dnd-kit's own words): the drop then lands there.
export async function waitForDragOver(driver, active, over, timeout = PAGE_TIMEOUT) {
  const said = `Draggable item ${active} was moved over droppable area ${over}.`;
  let last = [];
  await driver
    .wait(async () => {
      last = await driver.executeScript("return [...document.querySelectorAll('[id^=DndLiveRegion]')].map((region) => region.textContent)");
      return last.includes(said);
    }, timeout)
    .catch(() => {
      throw new Error(`the drag of ${active} never came over ${over} (the page says: ${JSON.stringify(last)})`);
    });
}
