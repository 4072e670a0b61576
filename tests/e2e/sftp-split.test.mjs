// The SFTP part of an SSH tab: opening it splits the tab, the separator resizes both parts (and the
// remote terminal's size follows), closing it gives the terminal the whole width again.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { By, endAll, located, PAGE_TIMEOUT, startTavro } from "./lib/tavro.mjs";
import { passwordSession, startSshd } from "./lib/sshd.mjs";
import { assertRemoteSizeMatches, viewSize } from "./lib/terminal.mjs";

describe("SFTP part of a tab", () => {
  let sshd;
  let app;
  const id = "0";
  let whole;
  before(async () => {
    sshd = await startSshd();
    app = await startTavro();
    await app.logInWithSessions([passwordSession(sshd, "web")]);
    await app.recordCalls();
    const entry = await located(app.driver, By.xpath("//aside//*[normalize-space(text())='web']"));
    await app.driver.actions().doubleClick(entry).perform();
    await located(app.driver, By.css(`[data-terminal="${id}"] .xterm-rows`), 15000);
    // Fitted to the whole width and sent once the new tab has been selected for a moment.
    await app.driver.wait(async () => (await app.calls("resize_ssh_pty")).some((call) => call.answered), PAGE_TIMEOUT, "the tab was never sized");
    whole = await viewSize(app, id);
  });
  after(() => endAll(() => app?.stop(), () => sshd?.stop()));

  // Widths of the tab's split and of its parts, in CSS pixels.
  const split = () =>
    app.driver.executeScript(
      `const group = document.querySelector('[data-terminal="' + arguments[0] + '"]').closest("[data-group]");
       const width = (el) => (el ? el.getBoundingClientRect().width : null);
       return {
         whole: width(group),
         terminal: width(group.querySelector(":scope > [id^=terminal-]")),
         sftp: width(group.querySelector(":scope > [id^=sftp-]")),
       };`,
      id,
    );
  const press = async (label) => (await located(app.driver, By.css(`[aria-label="${label}"]`))).click();
  async function waitForSftp(shown) {
    await app.driver.wait(async () => ((await split()).sftp !== null) === shown, 15000, `the SFTP part is not ${shown ? "shown" : "gone"}`);
    return split();
  }
  const terminalShare = ({ terminal, sftp }) => terminal / (terminal + sftp);
  it("opening SFTP splits the tab at 70 and 30 per cent, and closing gives the terminal the whole width", async () => {
    const before = await split();
    assert.equal(before.sftp, null);
    await press("Ouvrir SFTP");
    const opened = await waitForSftp(true);
    assert.ok(Math.abs(terminalShare(opened) - 0.7) < 0.02, `terminal share ${terminalShare(opened)}`);
    assert.equal((await app.calls("start_sftp_session")).length, 1);
    await press("Fermer SFTP");
    const closed = await waitForSftp(false);
    assert.ok(Math.abs(closed.terminal - closed.whole) <= 1, `terminal ${closed.terminal} of ${closed.whole}`);
    await app.driver.wait(async () => (await viewSize(app, id)).cols === whole.cols, PAGE_TIMEOUT, "the view did not take the whole width again");
  });

  it("after the separator is dragged, stty size matches the view, and SFTP opens again at 70 and 30", async () => {
    await press("Ouvrir SFTP");
    const opened = await waitForSftp(true);
    // The view has been fitted to the split before the separator moves.
    await app.driver.wait(async () => (await viewSize(app, id)).cols < whole.cols, PAGE_TIMEOUT, "the view was not fitted to the split");
    const before = await viewSize(app, id);
    const dragging = (await app.calls()).length;
    const separator = await app.driver.executeScript(
      `return document.querySelector('[data-terminal="' + arguments[0] + '"]').closest("[data-group]").querySelector(":scope > [data-separator]")`,
      id,
    );
    await app.driver
      .actions()
      .move({ origin: separator })
      .press()
      .move({ origin: "pointer", x: -60, y: 0, duration: 100 })
      .move({ origin: "pointer", x: -60, y: 0, duration: 100 })
      .release()
      .perform();
    await app.driver.wait(async () => (await viewSize(app, id)).cols < before.cols, PAGE_TIMEOUT, "the terminal kept its columns");
    const dragged = await split();
    assert.ok(dragged.terminal < opened.terminal - 60, `terminal ${dragged.terminal}, was ${opened.terminal}`);
    await assertRemoteSizeMatches(app, id, dragging);

    await press("Fermer SFTP");
    await waitForSftp(false);
    await press("Ouvrir SFTP");
    const again = await waitForSftp(true);
    assert.ok(Math.abs(terminalShare(again) - 0.7) < 0.02, `terminal share ${terminalShare(again)}`);
  });
});
