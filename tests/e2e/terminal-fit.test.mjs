// The terminal follows its pane, whatever changes the pane: hiding the sidebar widens it, and the
// tab strip, which then has room for all its tabs on one row, gives back the height of its second
// row. The remote shell's `stty size` must follow.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { By, endAll, located, PAGE_TIMEOUT, startTavro } from "./lib/tavro.mjs";
import { localSession, passwordSession, startSshd } from "./lib/sshd.mjs";
import { assertRemoteSizeMatches, viewSize, waitForScreen } from "./lib/terminal.mjs";

// Width of the sidebar with its border, and what a tab adds to its label (padding, close box),
// near enough: the test checks the strip's rows before relying on them.
const SIDEBAR = 301;
const TAB_EXTRA = 64;

describe("terminal fit", () => {
  let sshd;
  let app;
  before(async () => {
    sshd = await startSshd();
    app = await startTavro();
    // A name whose tab shares a row with "web" only when the sidebar is hidden: the strip is then
    // as wide as the window, else as wide as the window less the sidebar.
    const { char, width } = await app.driver.executeScript(`
      const label = document.querySelector(".mantine-Tabs-tabLabel");
      const probe = label.cloneNode();
      probe.textContent = "x".repeat(200);
      probe.style.cssText = "position: absolute; white-space: nowrap; visibility: hidden";
      label.parentElement.append(probe);
      const char = probe.getBoundingClientRect().width / 200;
      probe.remove();
      return { char, width: innerWidth };`);
    const labelWidth = (width - SIDEBAR + width) / 2 - 2 * TAB_EXTRA - 3 * char;
    await app.logInWithSessions([passwordSession(sshd, "web"), localSession(`wide-${"x".repeat(Math.round(labelWidth / char) - 5)}`)]);
    await app.recordCalls();
  });
  after(() => endAll(() => app?.stop(), () => sshd?.stop()));

  // How many rows the strip's tabs stand on.
  const stripRows = () =>
    app.driver.executeScript(`return new Set([...document.querySelectorAll("[role=tab][data-connection-id]")].map((tab) => tab.getBoundingClientRect().top)).size`);
  async function openSaved(name) {
    const entry = await located(app.driver, By.xpath(`//aside//*[starts-with(normalize-space(text()), ${JSON.stringify(name)})]`));
    await app.driver.actions().doubleClick(entry).perform();
  }

  it("hiding the sidebar gives the terminal the pane's new width and the strip's freed row: stty size follows", async () => {
    await openSaved("web");
    await waitForScreen(app, "0", /\$\s*$/m);
    const alone = await viewSize(app, "0");
    await openSaved("wide-");
    await located(app.driver, By.css("[role=tab][data-connection-id^=local_]"), 20000, "no tab for the wide name");
    assert.equal(await stripRows(), 2, "the strip does not take two rows beside the sidebar");
    await (await app.find(`[role=tab][data-connection-id="0"]`)).click();
    await app.driver.wait(async () => (await viewSize(app, "0")).rows < alone.rows, PAGE_TIMEOUT, "the view did not give the strip its second row");
    await assertRemoteSizeMatches(app, "0");

    const before = await viewSize(app, "0");
    const since = (await app.calls()).length;
    await (await located(app.driver, By.css("[aria-label='Masquer la barre latérale']"))).click();
    await app.driver.wait(async () => (await stripRows()) === 1, PAGE_TIMEOUT, "the strip did not go back to one row");
    let now = before;
    await app.driver
      .wait(async () => {
        now = await viewSize(app, "0");
        return now.cols > before.cols && now.rows > before.rows;
      }, PAGE_TIMEOUT)
      .catch(() => assert.fail(`the view stayed at ${now.cols}x${now.rows} (was ${before.cols}x${before.rows}) in its wider, taller pane`));
    await assertRemoteSizeMatches(app, "0", since);
  });
});
