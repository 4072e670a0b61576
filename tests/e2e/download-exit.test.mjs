// A download under way leaves no temporary file however the program is ended. Where the file
// system makes no unnamed files (here a bindfs folder) the download writes into a hidden
// ".tavro-part-…" file beside its target, which the program removes as it ends: when another X
// client destroys its window, and when it is asked to stop by a signal.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { passwordSession, startSshd } from "./lib/sshd.mjs";
import { endAll, PAGE_TIMEOUT, startTavro } from "./lib/tavro.mjs";

describe("a download under way when the program ends", () => {
  let sshd;
  let source;
  let mounted;

  before(async () => {
    sshd = await startSshd();
    source = mkdtempSync(join(tmpdir(), "tavro-e2e-exit-local-"));
    mounted = mkdtempSync(join(tmpdir(), "tavro-e2e-exit-bindfs-"));
    execFileSync("bindfs", [source, mounted], { timeout: PAGE_TIMEOUT });
  });

  after(() =>
    endAll(
      () => mounted && execFileSync("fusermount", ["-u", mounted], { timeout: PAGE_TIMEOUT }),
      () => sshd?.stop(),
      () => [mounted, source].forEach((dir) => dir && rmSync(dir, { recursive: true, force: true })),
    ),
  );

  const waitUntil = async (what, check, timeout = 30000) => {
    const deadline = Date.now() + timeout;
    while (!check()) {
      if (Date.now() > deadline) throw new Error(what);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };

  // The program's process: still there (not yet reaped) or gone.
  const running = (pid) => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
    } catch {
      return false;
    }
  };

  const ends = [
    { how: "its window destroyed by another X client", end: (app) => execFileSync("xdotool", ["windowclose", app.windowInfo().id]) },
    { how: "SIGTERM", end: (app, pid) => process.kill(pid, "SIGTERM") },
    { how: "SIGHUP", end: (app, pid) => process.kill(pid, "SIGHUP") },
  ];
  for (const { how, end } of ends) {
    it(`removes its temporary file when the program ends by ${how}`, async () => {
      const app = await startTavro();
      try {
        const pid = Number(readFileSync(app.run.pidFile, "utf8").trim());
        await app.invoke("register", { username: "alice", password: "correct horse" });
        await app.invoke("login", { username: "alice", password: "correct horse" });
        const sessionId = await app.invoke("save_session", passwordSession(sshd, "web"));
        const sftpId = await app.invoke("start_sftp_session", { sessionId });
        // A remote file without an end keeps the download under way. Not waited for: it answers
        // only once the download ends.
        await app.driver.executeScript(
          "window.webkit.messageHandlers.tavro.postMessage(JSON.stringify({ cmd: 'sftp_download_file', args: arguments[0] })).catch(() => {})",
          { sftpId, remotePath: "/dev/zero", localPath: join(mounted, "target.bin") },
        );
        const temporary = () => readdirSync(source).filter((name) => name.startsWith(".tavro-part-"));
        await waitUntil("the download wrote no temporary file", () => temporary().some((name) => statSync(join(source, name)).size > 0));

        end(app, pid);
        await waitUntil("the program did not end", () => !running(pid));
        // bindfs keeps a removed file that is still open as ".fuse_hidden…" until its last close,
        // which reaches it a moment after the process has gone.
        const left = () => readdirSync(source).filter((name) => !name.startsWith(".fuse_hidden"));
        assert.deepEqual(left(), []);
        await waitUntil("a removed file stayed open", () => readdirSync(source).length === 0);
      } finally {
        await app.stop();
        for (const name of readdirSync(source)) rmSync(join(source, name), { force: true });
      }
    });
  }
});
