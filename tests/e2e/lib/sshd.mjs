// The C++ tests' sshd fixture (tests/support/sshd_fixture), started through its own small program
// (tavro_e2e_sshd): one configuration, one set of keys and one test account for both kinds of test.

import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

// Starts the server and resolves with { host, port, user, password, ed25519Key, keyPassphrase,
// rsaKey, hostKey, pid, stop() }; pid is the fixture's program, whose descendants are the server's
// processes. The server ends when stop() closes the program's standard input, or when this process
// goes. With `logSftp` its SFTP server logs each request to the file `sftpLog`.
export async function startSshd({ logSftp = false } = {}) {
  const binary = process.env.TAVRO_E2E_SSHD;
  if (!binary) throw new Error("TAVRO_E2E_SSHD is not set: run the test through scripts/e2e-run");
  const child = spawn(binary, logSftp ? ["--log-sftp"] : [], { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(code ?? signal)));
  const firstLine = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => {
      lines.close();
      resolve(line);
    });
    child.once("error", reject);
    exited.then((status) => reject(new Error(`the sshd fixture ended before it was ready (${status})`)));
  });
  const info = JSON.parse(await firstLine);
  return {
    ...info,
    pid: child.pid,
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

// save_session arguments for a saved SSH session on this server that logs in with the password.
export function passwordSession(sshd, name) {
  return {
    name,
    sessionType: "ssh",
    host: sshd.host,
    port: sshd.port,
    username: sshd.user,
    authType: "password",
    password: sshd.password,
  };
}

// save_session arguments for a saved local shell session.
export function localSession(name) {
  return { name, sessionType: "local", host: "localhost", port: 22, username: "", authType: "password" };
}
