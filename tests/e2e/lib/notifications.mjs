// Every notification (toast) the page shows, recorded in the page the moment it appears: a toast
// closes by itself after a few seconds, and a poll from the test on a busy machine can miss it.

// Installed once per page load; a MutationObserver's callback runs before the page can remove
// what it has just added, so no notification passes unrecorded.
const INSTALL = `
  if (!window.__TAVRO_E2E_NOTIFICATIONS__) {
    const shown = (window.__TAVRO_E2E_NOTIFICATIONS__ = []);
    const recorded = new WeakMap();
    const text = (root, part) => (root.querySelector(".mantine-Notification-" + part)?.textContent ?? "").replace(/\\s+/g, " ").trim();
    const note = () => {
      for (const root of document.querySelectorAll(".mantine-Notification-root")) {
        const title = text(root, "title");
        const message = text(root, "description");
        const key = title + "\\n" + message;
        if (recorded.get(root) === key) continue;
        recorded.set(root, key);
        // While a part of the page is fullscreen, nothing drawn outside it is seen.
        const fullscreen = document.fullscreenElement;
        shown.push({ title, message, inFullscreen: fullscreen ? fullscreen.contains(root) : null });
      }
    };
    new MutationObserver(note).observe(document.documentElement, { subtree: true, childList: true, characterData: true });
    note();
  }`;

const describe = (text) => (text instanceof RegExp ? String(text) : JSON.stringify(text));

export class Notifications {
  constructor(driver) {
    this.driver = driver;
    this.taken = new Set();
  }

  // Installs the recorder in the page (startTavro does, once the page has loaded); safe to repeat.
  async record() {
    await this.driver.executeScript(INSTALL);
  }

  // Every notification shown since the recorder was installed, in order:
  // [{ title, message, inFullscreen }], white space collapsed; inFullscreen tells whether it was
  // drawn inside the fullscreen element (null when nothing was fullscreen). A notification whose
  // text changes while shown is listed again.
  async shown() {
    return this.driver.executeScript("return window.__TAVRO_E2E_NOTIFICATIONS__ ?? []");
  }

  // Waits for a notification whose title or message is `text` (a string, compared whole with
  // white space collapsed, or a RegExp) and that no earlier next() has taken; takes it and
  // resolves with it. Shown and closed again by the time the test looks still counts.
  async next(text, timeout = 15000) {
    const matches = (part) => (text instanceof RegExp ? text.test(part) : part === text.replace(/\s+/g, " ").trim());
    let shown = [];
    let found = -1;
    await this.driver
      .wait(async () => {
        shown = await this.shown();
        found = shown.findIndex((entry, i) => !this.taken.has(i) && (matches(entry.title) || matches(entry.message)));
        return found >= 0;
      }, timeout)
      .catch(() => {
        const seen = shown.map((entry) => `${entry.title}: ${entry.message}`).join(" | ") || "none";
        throw new Error(`no notification ${describe(text)} was shown (shown: ${seen})`);
      });
    this.taken.add(found);
    return shown[found];
  }

  // Counts every notification shown so far as taken: next() then looks only at later ones (for a
  // text that an earlier step showed too without waiting for it).
  async skipShown() {
    const count = (await this.shown()).length;
    for (let i = 0; i < count; i++) this.taken.add(i);
  }
}
