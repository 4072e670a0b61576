// The remote side of the SFTP tests, seen through OpenSSH's own client with the fixture's key:
// what the panel did is checked over SSH, not through the program under test.

import { execFile } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export class Remote {
  constructor(sshd) {
    this.sshd = sshd;
    this.keyDir = mkdtempSync(join(tmpdir(), "tavro-e2e-key-"));
    this.key = join(this.keyDir, "id_rsa");
    writeFileSync(this.key, sshd.rsaKey);
    chmodSync(this.key, 0o600);
  }

  // Runs `script` in the test account's shell; resolves with { code, stdout } (stdout as bytes).
  run(script, input) {
    const args = [
      // No configuration file: the machine's user's ~/.ssh/config is not ours to follow.
      "-F", "none",
      "-i", this.key,
      "-p", String(this.sshd.port),
      "-o", "BatchMode=yes",
      "-o", "IdentitiesOnly=yes",
      "-o", "StrictHostKeyChecking=no",
      "-o", "UserKnownHostsFile=/dev/null",
      "-o", "LogLevel=ERROR",
      `${this.sshd.user}@${this.sshd.host}`,
      script,
    ];
    return new Promise((resolve, reject) => {
      const child = execFile("ssh", args, { encoding: "buffer", maxBuffer: 64 << 20 }, (error, stdout, stderr) => {
        if (error && typeof error.code !== "number") reject(error);
        else resolve({ code: error ? error.code : 0, stdout, stderr: stderr.toString() });
      });
      if (input !== undefined) child.stdin.end(input);
    });
  }

  async must(script, input) {
    const result = await this.run(script, input);
    if (result.code !== 0) throw new Error(`remote ${script} failed (${result.code}): ${result.stderr}`);
    return result.stdout;
  }

  async read(path) {
    return this.must(`cat -- ${quote(path)}`);
  }

  async write(path, bytes) {
    await this.must(`cat > ${quote(path)}`, bytes);
  }

  async exists(path) {
    return (await this.run(`test -e ${quote(path)}`)).code === 0;
  }

  async home() {
    return (await this.must("pwd")).toString().trim();
  }

  close() {
    rmSync(this.keyDir, { recursive: true, force: true });
  }
}

export function quote(text) {
  return `'${String(text).replaceAll("'", "'\\''")}'`;
}
