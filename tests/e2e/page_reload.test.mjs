// The page loaded again, by a reload or in a new web process after the old one died: the user is
// back at the login screen and the back end has let go of everything the old page had.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { By, endAll, located, PAGE_TIMEOUT, processTree, startTavro } from "./lib/tavro.mjs";
import { localSession, passwordSession, startSshd } from "./lib/sshd.mjs";

const PASSWORD = "input[placeholder='Entrez votre mot de passe']";

describe("page loaded again", () => {
  let sshd;
  let app;
  before(async () => {
    sshd = await startSshd();
    app = await startTavro();
  });
  after(() => endAll(() => app?.stop(), () => sshd?.stop()));

  const tabs = () =>
    app.driver.executeScript(`return [...document.querySelectorAll("[role=tab][data-connection-id]")].map((tab) => tab.dataset.connectionId)`);
  async function openSaved(name) {
    const before = await tabs();
    const entry = await located(app.driver, By.xpath(`//aside//*[normalize-space(text())=${JSON.stringify(name)}]`));
    await app.driver.actions().doubleClick(entry).perform();
    await app.driver.wait(async () => (await tabs()).length === before.length + 1, PAGE_TIMEOUT, `no tab for ${name}`);
    return (await tabs()).find((id) => !before.includes(id));
  }

  // Logs in through the login screen, opens an SSH and a local tab from the tree and an SFTP
  // session, and checks that each answers; resolves with their ids.
  async function workInProgress(username) {
    const [saved] = await app.logInWithSessions([passwordSession(sshd, "web"), localSession("shell")], { username });
    const ssh = await openSaved("web");
    const local = await openSaved("shell");
    const sftp = await app.invoke("start_sftp_session", { sessionId: saved });
    assert.equal((await app.invoke("get_sessions")).length, 2);
    assert.equal(await app.invoke("send_ssh_command", { connectionId: ssh, command: "true\n" }), null);
    assert.equal(await app.invoke("send_local_command", { connectionId: local, command: "true\n" }), null);
    assert.equal(await app.invoke("get_sftp_home_directory", { sftpId: sftp }), `/home/${sshd.user}`);
    return { ssh, local, sftp };
  }

  // What the new page finds through its own bridge: no login, and none of the old ids answer.
  async function assertNothingLeft({ ssh, local, sftp }) {
    await located(app.driver, By.css(PASSWORD), PAGE_TIMEOUT, "the login screen did not show");
    assert.deepEqual(await app.call("get_sessions"), { ok: false, error: "Not logged in" });
    assert.deepEqual(await app.call("send_ssh_command", { connectionId: ssh, command: "echo left-over\n" }), {
      ok: false,
      error: "Connection not found",
    });
    assert.deepEqual(await app.call("send_local_command", { connectionId: local, command: "echo left-over\n" }), {
      ok: false,
      error: "Local shell not found",
    });
    assert.deepEqual(await app.call("get_sftp_home_directory", { sftpId: sftp }), { ok: false, error: "SFTP session not found" });
  }

  it("a reload shows the login screen and the back end holds no login, terminal or SFTP session", async () => {
    const old = await workInProgress("alice");
    await app.driver.navigate().refresh();
    await app.waitForPage();
    await assertNothingLeft(old);
  });

  // WebKit's driver ends its session when the page's web process dies, so what follows is seen
  // from outside: the test build's log, the program's processes and the server's.
  it("a web process that dies is replaced and the page loads again in the same window", async () => {
    await workInProgress("bob");
    const window = app.windowInfo().id;
    const shells = () => app.children().filter(({ program }) => !program.includes("/webkit2gtk-4.1/"));
    // The server's processes beside its listener: one or more for each connection of the program.
    const sessions = () => processTree(sshd.pid).length - 2;
    const oldShells = shells().map(({ pid }) => pid);
    assert.ok(oldShells.length > 0, "the local shell does not run");
    assert.ok(sessions() > 0, "no connection reached the server");
    const loads = () => app.log().filter((line) => line.kind === "page-loaded").length;
    const loaded = loads();

    assert.ok(app.killWebProcesses() > 0, "no web process found");
    await until(() => loads() > loaded, "the page was not loaded again");
    assert.equal(app.log().findLast((line) => line.kind === "page-loaded").uri, "tavro://localhost/");
    assert.equal(app.windowInfo().id, window);
    await until(() => !shells().some(({ pid }) => oldShells.includes(pid)), "the local shell of the old page still runs");
    await until(() => sessions() === 0, "the old page's connections still reach the server");
  });
});

// Waits for `condition` without the driver, whose session has gone.
async function until(condition, message, timeout = 60000) {
  const deadline = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > deadline) assert.fail(message);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
