// What the page opened ends with it: with its tab when a tab is closed, with its login at logout,
// and with the page when it is loaded again, by a reload or in a new web process after the old one
// died (the user is then back at the login screen and the back end has let go of everything).

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { By, endAll, located, PAGE_TIMEOUT, processTree, startTavro } from "./lib/tavro.mjs";
import { Page } from "./lib/page.mjs";
import { localSession, passwordSession, startSshd } from "./lib/sshd.mjs";
import { waitForScreen } from "./lib/terminal.mjs";

const PASSWORD = "input[placeholder='Entrez votre mot de passe']";

const tabsOf = (app) =>
  app.driver.executeScript(`return [...document.querySelectorAll("[role=tab][data-connection-id]")].map((tab) => tab.dataset.connectionId)`);
// Double-clicks the saved session `name` in the tree; the new tab's connection id.
async function openSavedIn(app, name) {
  const before = await tabsOf(app);
  const entry = await located(app.driver, By.xpath(`//aside//*[normalize-space(text())=${JSON.stringify(name)}]`));
  await app.driver.actions().doubleClick(entry).perform();
  await app.driver.wait(async () => (await tabsOf(app)).length === before.length + 1, PAGE_TIMEOUT, `no tab for ${name}`);
  return (await tabsOf(app)).find((id) => !before.includes(id));
}
// The program's own children that are no web process: its local shells.
const shellsOf = (app) => app.children().filter(({ program }) => !program.includes("/webkit2gtk-4.1/"));
// The server's processes beside its listener: one or more for each connection of the program.
const sessionsOn = (sshd) => processTree(sshd.pid).length - 2;

describe("closing a tab, and logout", () => {
  let sshd;
  let app;
  let page;
  before(async () => {
    sshd = await startSshd();
    app = await startTavro();
    page = new Page(app);
    await app.logInWithSessions([passwordSession(sshd, "web"), localSession("shell")]);
  });
  after(() => endAll(() => app?.stop(), () => sshd?.stop()));

  const shells = () => shellsOf(app).map(({ pid }) => pid);
  async function openSaved(name) {
    const id = await openSavedIn(app, name);
    await waitForScreen(app, id, /\S/);
    return id;
  }
  const closeTab = async (id) => (await app.find(`[role=tab][data-connection-id="${id}"] [aria-label=Fermer]`)).click();

  it("closing a local shell's tab ends its shell process", async () => {
    const before = shells();
    const id = await openSaved("shell");
    const started = shells().filter((pid) => !before.includes(pid));
    assert.equal(started.length, 1, "no shell process for the tab");
    await closeTab(id);
    await page.until(async () => !shells().includes(started[0]), "the closed tab's shell still runs");
  });

  it("closing an SSH tab ends its session on the server", async () => {
    assert.equal(sessionsOn(sshd), 0);
    const id = await openSaved("web");
    assert.ok(sessionsOn(sshd) > 0, "the tab's connection did not reach the server");
    await closeTab(id);
    await page.until(async () => sessionsOn(sshd) === 0, "the closed tab's connection is still logged in on the server");
  });

  it("logout ends every terminal, local shell and SFTP session, and the next user reaches none of them", async () => {
    const before = shells();
    const ssh = await openSaved("web");
    await (await located(app.driver, By.css("[aria-label='Ouvrir SFTP']"))).click();
    await located(app.driver, By.css("[aria-label='Fermer SFTP']"), PAGE_TIMEOUT, "the SFTP part did not open");
    const local = await openSaved("shell");
    const sftp = 0; // the window's first SFTP session
    assert.equal(await app.invoke("get_sftp_home_directory", { sftpId: sftp }), `/home/${sshd.user}`);
    const started = shells().filter((pid) => !before.includes(pid));
    assert.equal(started.length, 1);

    await page.logout();
    await page.until(async () => !shells().includes(started[0]), "the local shell runs on after the logout");
    await page.until(async () => sessionsOn(sshd) === 0, "a connection stays logged in on the server after the logout");
    await page.register("bob", "bob's password");
    await page.login("bob", "bob's password");
    assert.deepEqual(await app.call("get_sftp_home_directory", { sftpId: sftp }), { ok: false, error: "SFTP session not found" });
    assert.deepEqual(await app.call("list_sftp_directory", { sftpId: sftp, path: "/" }), { ok: false, error: "SFTP session not found" });
    assert.deepEqual(await app.call("read_local_output", { connectionId: local }), { ok: false, error: "Local shell not found" });
    assert.deepEqual(await app.call("read_ssh_output", { connectionId: ssh }), { ok: false, error: "Connection not found" });
  });
});

describe("page loaded again", () => {
  let sshd;
  let app;
  before(async () => {
    sshd = await startSshd();
    app = await startTavro();
  });
  after(() => endAll(() => app?.stop(), () => sshd?.stop()));

  const openSaved = (name) => openSavedIn(app, name);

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
    const shells = () => shellsOf(app);
    const sessions = () => sessionsOn(sshd);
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
