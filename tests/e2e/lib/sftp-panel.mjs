// Driving the SFTP panel of a terminal tab as a person does: the row menus, the toolbar and the
// dialogs, found by what they show.

import { Key } from "selenium-webdriver";
import { By, clickBlocker, located, PAGE_TIMEOUT, pageState } from "./tavro.mjs";

const cssString = (text) => JSON.stringify(text);
// XPath 1.0 string literals have no escapes: a text with both quote kinds is a concat().
function xpathString(text) {
  if (!text.includes('"')) return `"${text}"`;
  if (!text.includes("'")) return `'${text}'`;
  return `concat(${text.split('"').map((part) => `"${part}"`).join(`, '"', `)})`;
}

export class PanelDriver {
  constructor(app) {
    this.app = app;
    this.driver = app.driver;
  }

  // Waits until `locator` finds nothing. A node the driver calls stale while the page replaces
  // it means look again.
  async gone(locator, message) {
    await this.driver
      .wait(
        async () => {
          try {
            return (await this.driver.findElements(locator)).length === 0;
          } catch (e) {
            if (e.name === "StaleElementReferenceError") return false;
            throw e;
          }
        },
        PAGE_TIMEOUT,
      )
      .catch(async () => {
        throw new Error(`${message}; the page: ${await pageState(this.driver)}`);
      });
  }

  // Clicks `element` once nothing covers its centre any more and it stands still from one frame
  // to the next: a closing modal's overlay or a menu on its way out still takes the click for a
  // moment after the page says it has gone, and a dialog that has just opened still grows into
  // place, so a click aimed at its button as it was lands beside it.
  async press(element) {
    let cover = "";
    await this.driver.wait(
      async () => {
        cover = await clickBlocker(this.driver, element);
        return cover === "";
      },
      PAGE_TIMEOUT,
    ).catch(() => {
      throw new Error(cover === "moving" ? "the element keeps moving" : `the element stays covered by ${cover}`);
    });
    await element.click();
  }

  // Connects the saved session named `name` from the sidebar and opens its SFTP panel; resolves
  // with the home directory the panel shows.
  async open(name) {
    const entry = await this.app.findByText(name, "aside//*", 15000);
    await this.driver.actions().doubleClick(entry).perform();
    const toggle = await located(this.driver, By.css("[aria-label='Ouvrir SFTP']"), 20000, "no SFTP button on the tab");
    await toggle.click();
    return this.waitForPath((path) => path.startsWith("/"), 20000);
  }

  // The path the toolbar shows; null before the panel is there.
  currentPath() {
    return this.driver.executeScript("return document.querySelector('[data-sftp-panel] [data-current-path]')?.textContent ?? null");
  }

  // Waits until the path shown satisfies `accept` (a text or a predicate); answers it.
  async waitForPath(accept, timeout = PAGE_TIMEOUT) {
    const wanted = typeof accept === "function" ? accept : (path) => path === accept;
    let last = null;
    await this.driver
      .wait(
        async () => {
          last = await this.currentPath();
          return last !== null && wanted(last);
        },
        timeout,
      )
      .catch((err) => {
        throw new Error(`the panel did not show the expected path (last: ${last}): ${err.message}`);
      });
    return last;
  }

  row(path, timeout = PAGE_TIMEOUT) {
    return located(this.driver, By.css(`[data-entry-path=${cssString(path)}]`), timeout, `no row for ${path}`);
  }

  async rowGone(path) {
    await this.gone(By.css(`[data-entry-path=${cssString(path)}]`), `the row for ${path} is still shown`);
  }

  // The small text under the name: size and date for a file, the date alone for a folder.
  async details(path) {
    await this.row(path);
    return this.driver.executeScript(
      "return document.querySelector(`[data-entry-path=${CSS.escape(arguments[0])}]`).querySelectorAll('p')[1].textContent",
      path,
    );
  }

  // Two double-clicks in a row at one spot count as clicks three and four, which open nothing:
  // each one lands 40 px away from the one before.
  async enter(path) {
    this.side = -(this.side ?? 20);
    // The list draws a few rows beyond its view, and the driver's pointer cannot reach those: a
    // folder shared with other runs may put the row there.
    const row = await this.row(path);
    await this.driver.executeScript("arguments[0].scrollIntoView({ block: 'nearest' })", row);
    await this.driver.actions().move({ origin: await this.row(path), x: this.side, y: 0 }).doubleClick().perform();
    await this.waitForPath(path);
  }

  async toolbar(label) {
    const named = xpathString(label);
    const button = await located(this.driver, By.xpath(`//*[@data-sftp-panel]//*[@aria-label=${named} or @title=${named}]`));
    await this.press(button);
  }

  async refresh() {
    await this.toolbar("Actualiser");
  }

  async rowMenu(path, item) {
    const row = await this.row(path);
    await this.press(await row.findElement(By.css("[aria-label='Actions']")));
    const choice = await located(
      this.driver,
      By.xpath(`//*[@data-entry-path=${xpathString(path)}]//*[@role='menuitem'][normalize-space(.)=${xpathString(item)}]`),
    );
    await this.press(choice);
  }

  async uploadMenu(item) {
    await this.toolbar("Upload");
    const choice = await located(
      this.driver,
      By.xpath(`//*[@data-sftp-panel]//*[@role='menuitem'][normalize-space(.)=${xpathString(item)}]`),
    );
    await this.press(choice);
  }

  // The open dialog titled `title`.
  dialog(title) {
    return located(
      this.driver,
      By.xpath(`//section[@role='dialog'][.//h2[normalize-space(.)=${xpathString(title)}]]`),
      PAGE_TIMEOUT,
      `no dialog ${title}`,
    );
  }

  async dialogGone(title) {
    await this.gone(By.xpath(`//section[@role='dialog'][.//h2[normalize-space(.)=${xpathString(title)}]]`), `the dialog ${title} is still open`);
  }

  async dialogValue(title) {
    return (await (await this.dialog(title)).findElement(By.css("input"))).getAttribute("value");
  }

  // Types `text` into the dialog's field (replacing what it held) and presses `button`, or Enter
  // in the field when `button` is null.
  async fillDialog(title, text, button) {
    const dialog = await this.dialog(title);
    const input = await dialog.findElement(By.css("input"));
    await input.clear();
    if (button === null) return input.sendKeys(text, Key.ENTER);
    await input.sendKeys(text);
    await this.pressInDialog(title, button);
  }

  async pressInDialog(title, button) {
    const dialog = await this.dialog(title);
    await this.press(await dialog.findElement(By.xpath(`.//button[normalize-space(.)=${xpathString(button)}]`)));
  }

  // Presses "Annuler" and waits until the dialog, with its overlay, has gone.
  async cancelDialog(title) {
    await this.pressInDialog(title, "Annuler");
    await this.dialogGone(title);
  }

  // Waits for a toast whose text contains `text` (recorded as it appeared, lib/notifications.mjs),
  // then closes it if it is still shown, so that it covers nothing the test clicks next.
  async toast(text, timeout = PAGE_TIMEOUT) {
    await this.app.notifications.next(new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")), timeout);
    await this.driver.executeScript(
      `for (const toast of document.querySelectorAll(".mantine-Notification-root"))
         if (toast.textContent.includes(arguments[0])) toast.querySelector("button")?.click();`,
      text,
    );
    await this.gone(
      By.xpath(`//*[contains(@class,'mantine-Notification-root')][contains(normalize-space(.), ${xpathString(text)})]`),
      `the toast ${text} stays`,
    );
  }

  // Starts recording, in the page, every state of the transfer cards and every group header the
  // progress section shows, however briefly; read with seen().
  async recordTransfers() {
    await this.driver.executeScript(`
      window.__SEEN_TRANSFERS__ = [];
      const note = () => {
        for (const card of document.querySelectorAll("[data-transfer-id]")) {
          window.__SEEN_TRANSFERS__.push({ kind: "card", id: card.dataset.transferId, status: card.dataset.transferStatus, text: card.textContent });
        }
        for (const group of document.querySelectorAll("[data-transfer-group]")) {
          const header = group.firstElementChild;
          if (group.dataset.transferGroup && header) window.__SEEN_TRANSFERS__.push({ kind: "group", name: group.dataset.transferGroup, text: header.textContent });
        }
      };
      window.__SEEN_OBSERVER__?.disconnect();
      window.__SEEN_OBSERVER__ = new MutationObserver(note);
      window.__SEEN_OBSERVER__.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });`);
  }

  seen() {
    return this.driver.executeScript("return window.__SEEN_TRANSFERS__ || []");
  }

  // The cards shown now: [{ id, status, text }].
  async cards() {
    return this.driver.executeScript(
      `return Array.from(document.querySelectorAll("[data-transfer-id]")).map((card) => ({ id: card.dataset.transferId, status: card.dataset.transferStatus, text: card.textContent }))`,
    );
  }
}
