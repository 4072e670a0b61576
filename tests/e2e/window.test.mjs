// The window, the embedded page and the bridge, as the user's program has them.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startTavro } from "./lib/tavro.mjs";

describe("window and page", () => {
  let app;
  before(async () => {
    app = await startTavro();
  });
  after(async () => {
    await app?.stop();
  });

  it("opens one window titled Tavro at 1200 by 800 on the page titled Tavro SSH", async () => {
    const win = app.windowInfo();
    assert.equal(win.title, "Tavro");
    assert.equal(win.width, 1200);
    assert.equal(win.height, 800);
    assert.equal(await app.driver.getTitle(), "Tavro SSH");
    assert.equal(await app.driver.getCurrentUrl(), "tavro://localhost/");
    assert.equal(await app.invoke("plugin:window|title"), "Tavro");
    assert.deepEqual(await app.invoke("plugin:window|inner_size"), { width: 1200, height: 800 });
  });

  it("draws the page: the screenshot is not blank", async () => {
    const file = join(app.dirs.root, "window.png");
    writeFileSync(file, Buffer.from(await app.driver.takeScreenshot(), "base64"));
    const colours = Number(execFileSync("/usr/bin/identify", ["-format", "%k", file]).toString());
    assert.ok(colours > 16, `only ${colours} colours in the screenshot`);
  });

  it("loads nothing from outside the program's origin", async () => {
    // The font and every asset come from the embedded table.
    const fonts = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      document.fonts.load("16px 'JetBrains Mono'").then(() => done(document.fonts.check("16px 'JetBrains Mono'")), () => done(false));`);
    assert.equal(fonts, true);
    const loads = app.log().filter((line) => line.kind === "load");
    assert.deepEqual(loads, []);
  });

  it("answers an unknown name, admits a platform query and refuses what the table lacks", async () => {
    assert.deepEqual(await app.call("nope"), { ok: false, error: "Command nope not found" });
    assert.deepEqual(await app.call("plugin:window|title"), { ok: true, value: "Tavro" });
    for (const name of ["plugin:window|set_title", "plugin:dialog|message", "plugin:opener|open_path", "plugin:"])
      assert.deepEqual(await app.call(name, { title: "x" }), { ok: false, error: `Command ${name} not allowed by ACL` });
    assert.deepEqual(await app.call("Plugin:window|title"), { ok: false, error: "Command Plugin:window|title not found" });
    assert.equal(await app.invoke("plugin:app|name"), "Tavro");
    assert.equal(await app.invoke("plugin:app|bundle_type"), null);
  });

  it("opens https links through the opener and refuses file URLs", async () => {
    assert.equal(await app.invoke("plugin:opener|open_url", { url: "https://example.invalid/x" }), null);
    assert.deepEqual(await app.call("plugin:opener|open_url", { url: "file:///etc/passwd" }), {
      ok: false,
      error: "Not allowed to open url file:///etc/passwd",
    });
    assert.deepEqual(
      app.log().filter((line) => line.kind === "open-url").map((line) => line.url),
      ["https://example.invalid/x"],
    );
  });
});

describe("native dialogs and file drops", () => {
  let app;
  before(async () => {
    app = await startTavro();
  });
  after(async () => {
    await app?.stop();
  });

  it("answers the scripted save path, with a server's default name cut to its last component", async () => {
    app.setDialogs([{ dialog: "save", answer: "/tmp/chosen/report.txt" }]);
    const path = await app.invoke("plugin:dialog|save", { options: { defaultPath: "../../etc/report.txt" } });
    assert.equal(path, "/tmp/chosen/report.txt");
    const shown = app.log().filter((line) => line.kind === "dialog" && line.dialog === "save");
    assert.equal(shown.at(-1).details.currentName, "report.txt");
  });

  it("answers null for a cancelled open dialog and a list for several files", async () => {
    app.setDialogs([
      { dialog: "open", answer: null },
      { dialog: "open", answer: ["/tmp/a", "/tmp/b"] },
    ]);
    assert.equal(await app.invoke("plugin:dialog|open", { options: { multiple: true } }), null);
    assert.deepEqual(await app.invoke("plugin:dialog|open", { options: { multiple: true } }), ["/tmp/a", "/tmp/b"]);
  });

  it("hands a dropped file to a page listener with its path, without a leave before the drop", async () => {
    const folder = join(app.dirs.root, "dropped");
    mkdirSync(folder, { recursive: true });
    const file = join(folder, "notes.txt");
    writeFileSync(file, "x");
    for (const event of ["tavro://drag-enter", "tavro://drag-over", "tavro://drag-drop", "tavro://drag-leave"])
      await app.listen(event);
    await app.drop([file], 120, 80);
    await app.driver.wait(async () => (await app.events()).some((e) => e.event === "tavro://drag-drop"), 5000);
    // GTK's leave that precedes the drop is held back for one turn of the main loop.
    await new Promise((resolve) => setTimeout(resolve, 300));
    const events = await app.events();
    assert.deepEqual(
      events.map((e) => e.event),
      ["tavro://drag-enter", "tavro://drag-over", "tavro://drag-drop"],
    );
    assert.deepEqual(events[2].payload, { paths: [file], position: { x: 120, y: 80 } });
    assert.equal(await app.driver.getCurrentUrl(), "tavro://localhost/");
  });
});
