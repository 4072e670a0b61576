// The C++ tests' AsyncSSH server (tests/support/asyncssh_server.py), for the end-to-end tests: one
// account that logs in with a password, on its first port. Its line shell answers "flood N" with
// N bytes of lines as fast as the client takes them; with `rekeyEvery`, the server starts a new key
// exchange each time it has sent that many bytes.

import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const script = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "support", "asyncssh_server.py");
export const python = "/usr/bin/python3";

// Whether the server can run here (python3-asyncssh installed).
export function asyncSshAvailable() {
  try {
    execFileSync(python, ["-c", "import asyncssh"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

// Starts the server and resolves with { host, port, user, password, stop() }.
export async function startAsyncSshd({ user = "flood", password = "flood-password", rekeyEvery } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "tavro-e2e-asyncssh-"));
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "host", "-f", join(dir, "host_ed25519")]);
  const account = { methods: ["password"], password, ...(rekeyEvery ? { rekey_every: rekeyEvery } : {}) };
  writeFileSync(join(dir, "accounts.json"), JSON.stringify({ [user]: account }));
  const child = spawn(python, [script, join(dir, "host_ed25519"), join(dir, "accounts.json"), dir], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(code ?? signal)));
  const stop = async () => {
    child.kill("SIGTERM");
    await exited;
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const port = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: child.stderr });
      lines.on("line", (line) => {
        const listening = /listening on 127\.0\.0\.1 port (\d+)/.exec(line);
        if (listening) resolve(Number(listening[1]));
      });
      child.once("error", reject);
      exited.then((status) => reject(new Error(`the AsyncSSH server ended before it was ready (${status})`)));
    });
    return { host: "127.0.0.1", port, user, password, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}
