// A terminal that a server floods with output while it renews its keys every megabyte, as every
// server does now and then (AsyncSSH after each GiB): the flood is shown to its end and the
// terminal goes on.

import { after, before, describe, it } from "node:test";
import { startAsyncSshd } from "./lib/asyncssh.mjs";
import { passwordSession } from "./lib/sshd.mjs";
import { By, endAll, located, startTavro } from "./lib/tavro.mjs";
import { typeInto, waitForScreen } from "./lib/terminal.mjs";

const REKEY_EVERY = 1024 * 1024;
const FLOOD_BYTES = 4 * REKEY_EVERY;
const FLOOD_MS = 60000;

describe("a terminal flood", () => {
  let server;
  let app;
  before(async () => {
    server = await startAsyncSshd({ rekeyEvery: REKEY_EVERY });
    app = await startTavro();
    await app.logInWithSessions([passwordSession(server, "flood")]);
    const entry = await located(app.driver, By.xpath(`//aside//*[normalize-space(text())="flood"]`));
    await app.driver.actions().doubleClick(entry).perform();
    await waitForScreen(app, "0", /asyncssh shell for flood/);
  });
  after(() => endAll(() => app?.stop(), () => server?.stop()));

  it("is shown to its end across the key exchanges, and the terminal goes on", async () => {
    await typeInto(app, "0", `flood ${FLOOD_BYTES}\r`);
    await waitForScreen(app, "0", new RegExp(`flood of ${FLOOD_BYTES} bytes done`), FLOOD_MS);
    await typeInto(app, "0", "still there\r");
    await waitForScreen(app, "0", /you said: still there/);
  });
});
