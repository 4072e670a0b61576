// What the SFTP panel's tests stand on: the sshd fixture, a folder of the run's own below the test
// account's home (the account is shared by every test area), a local folder when asked, and the
// program logged in with the saved session "web" on that server (and any others the test names),
// its panel ready to drive.

import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Remote } from "./remote.mjs";
import { PanelDriver } from "./sftp-panel.mjs";
import { passwordSession, startSshd } from "./sshd.mjs";
import { endAll, startTavro } from "./tavro.mjs";

// start() fills the fields as it goes, so that end() also undoes a start that failed half-way.
export class SftpFixture {
  sshd = null;
  remote = null;
  home = null;
  work = null;
  local = null;
  app = null;
  panel = null;

  // `name` goes into both folders' names; `logSftp` as startSshd takes it; `local` makes the
  // local folder; `sessions` are saved after "web".
  async start(name, { logSftp = false, local = false, sessions = [] } = {}) {
    this.sshd = await startSshd({ logSftp });
    this.remote = new Remote(this.sshd);
    this.home = await this.remote.home();
    this.work = `${this.home}/e2e-${name}-${randomBytes(6).toString("hex")}`;
    await this.remote.must(`mkdir -p '${this.work}'`);
    if (local) this.local = mkdtempSync(join(tmpdir(), `tavro-e2e-${name}-`));
    this.app = await startTavro();
    await this.app.logInWithSessions([passwordSession(this.sshd, "web"), ...sessions]);
    this.panel = new PanelDriver(this.app);
    return this;
  }

  // Every step runs, also those after one that fails; then the first failure is thrown.
  end() {
    return endAll(
      () => this.app?.stop(),
      () => this.remote && this.work && this.remote.run(`rm -rf '${this.work}'`),
      () => this.remote?.close(),
      () => this.sshd?.stop(),
      () => this.local && rmSync(this.local, { recursive: true, force: true }),
    );
  }
}
