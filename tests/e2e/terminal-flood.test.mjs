// A terminal that a server floods with output, as fast as the client takes it: all of it is
// shown, and what the program and WebKit's processes took for it is given back once it ends.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { startAsyncSshd } from "./lib/asyncssh.mjs";
import { treeMemory } from "./lib/memory.mjs";
import { passwordSession } from "./lib/sshd.mjs";
import { By, endAll, located, startTavro } from "./lib/tavro.mjs";
import { typeInto, waitForScreen } from "./lib/terminal.mjs";

const FLOOD_BYTES = 512 * 1024 * 1024;
// What the program and its processes may still hold, over what they held before the flood, a
// minute after its end.
const HELD_BOUND_MIB = 400;
const GIVE_BACK_MS = 60000;
// The flood itself: about 70 s on 13 busy cores.
const FLOOD_MS = 240000;

describe("a terminal flood", () => {
  let server;
  let app;
  before(async () => {
    server = await startAsyncSshd();
    app = await startTavro();
    await app.logInWithSessions([passwordSession(server, "flood")]);
    const entry = await located(app.driver, By.xpath(`//aside//*[normalize-space(text())="flood"]`));
    await app.driver.actions().doubleClick(entry).perform();
    await waitForScreen(app, "0", /asyncssh shell for flood/);
  });
  after(() => endAll(() => app?.stop(), () => server?.stop()));

  it("shows it to its end and gives back what it took within a minute", async () => {
    const pid = Number(readFileSync(app.run.pidFile, "utf8").trim());
    const before = treeMemory(pid);
    await typeInto(app, "0", `flood ${FLOOD_BYTES}\r`);
    await waitForScreen(app, "0", new RegExp(`flood of ${FLOOD_BYTES} bytes done`), FLOOD_MS);
    let now = treeMemory(pid);
    try {
      await app.driver.wait(async () => (now = treeMemory(pid)).pss - before.pss <= HELD_BOUND_MIB, GIVE_BACK_MS);
    } catch {
      assert.fail(
        `${GIVE_BACK_MS / 1000} s after the flood the processes hold ${(now.pss - before.pss).toFixed(0)} MiB more PSS` +
          ` than before it (bound ${HELD_BOUND_MIB}): before ${JSON.stringify(before.each)}, now ${JSON.stringify(now.each)}`,
      );
    }
  });
});
