// The window, the embedded page and the bridge, as the user's program has them.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { PAGE_TIMEOUT, startTavro } from "./lib/tavro.mjs";

describe("window and page", () => {
  let app;
  before(async () => {
    // As a desktop that keeps core files starts it.
    app = await startTavro({ coreLimit: "unlimited" });
  });
  after(async () => {
    await app?.stop();
  });

  it("opens one window titled Tavro at 1200 by 800 on the page titled Tavro SSH", async () => {
    const win = app.windowInfo();
    assert.equal(win.title, "Tavro");
    assert.equal(win.width, 1200);
    assert.equal(win.height, 800);
    // The raw 256x256 icon, every pixel opaque (ARGB cardinals with alpha 0xff).
    const icon = execFileSync("xprop", ["-len", "2000000", "-id", win.id, "-f", "_NET_WM_ICON", "32c", " = $0+\\n", "_NET_WM_ICON"]).toString();
    const values = icon.slice(icon.indexOf("=") + 1).split(",").map((v) => Number(v.trim()));
    assert.deepEqual(values.slice(0, 2), [256, 256]);
    const pixels = values.slice(2, 2 + 256 * 256);
    assert.equal(pixels.length, 256 * 256);
    assert.ok(pixels.every((argb) => argb >>> 24 === 0xff));
    assert.equal(await app.driver.getTitle(), "Tavro SSH");
    assert.equal(await app.driver.getCurrentUrl(), "tavro://localhost/");
    assert.equal(await app.invoke("plugin:window|title"), "Tavro");
    assert.deepEqual(await app.invoke("plugin:window|inner_size"), { width: 1200, height: 800 });
  });

  it("leaves no core to any of its processes: the program, its web process and its network process", () => {
    // A crash would write the page's texts and the program's secrets to disk.
    const processes = app.processes().map(({ pid, name }) => {
      const limits = readFileSync(`/proc/${pid}/limits`, "utf8");
      return { name, core: /^Max core file size\s+(\S+)/m.exec(limits)?.[1] };
    });
    const names = processes.map(({ name }) => name);
    for (const helper of ["WebKitWebProces", "WebKitNetworkPr"]) assert.ok(names.includes(helper), names.join(", "));
    assert.deepEqual(processes.filter(({ core }) => core !== "0"), []);
  });

  it("draws the page: the screenshot is not blank", async () => {
    // What the X server shows of the window (the driver's own screenshot waits for a composited
    // frame, which a view that never composites does not make). The first paint may trail the
    // DOM on a busy machine.
    const file = join(app.dirs.root, "window.png");
    const { id } = app.windowInfo();
    let colours = 0;
    const deadline = Date.now() + 30000;
    for (let tries = 0; colours <= 16 && Date.now() < deadline; tries++) {
      if (tries) await new Promise((resolve) => setTimeout(resolve, 500));
      execFileSync("/usr/bin/import", ["-window", id, file]);
      colours = Number(execFileSync("/usr/bin/identify", ["-format", "%k", file]).toString());
    }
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

  it("serves the embedded files with their media types, the policy header and our origin", async () => {
    const answers = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const head = (path) => fetch(path).then((r) => ({
        status: r.status,
        type: r.headers.get("content-type"),
        origin: r.headers.get("access-control-allow-origin"),
        policy: r.headers.get("content-security-policy"),
      }));
      Promise.all(["/", "/terminal.svg", "/no/such/file?x=1#y"].map(head)).then(done, (e) => done(String(e)));`);
    const policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
      "img-src 'self' data: blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'";
    assert.deepEqual(answers, [
      { status: 200, type: "text/html", origin: "tavro://localhost", policy },
      { status: 200, type: "image/svg+xml", origin: "tavro://localhost", policy: null },
      { status: 200, type: "text/html", origin: "tavro://localhost", policy },
    ]);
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

  it("carries the page's calls over the program's page channel, in the main frame only", async () => {
    const answers = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const channel = window.__TAVRO_CHANNEL__;
      const call = (message) => new Promise((resolve) => { if (!channel(message, resolve)) resolve("refused"); });
      const frame = document.createElement("iframe");
      document.body.append(frame);
      const inFrame = typeof frame.contentWindow.__TAVRO_CHANNEL__;
      frame.remove();
      (async () => done({
        type: typeof channel,
        inFrame,
        unknown: await call(JSON.stringify({ cmd: "nope", args: {} })),
        title: await call(JSON.stringify({ cmd: "plugin:window|title", args: {} })),
        refused: await call(JSON.stringify({ cmd: "plugin:window|set_title", args: { title: "x" } })),
        hostname: await call(JSON.stringify({ cmd: "get_hostname" })),
        broken: await call("not a call"),
      }))();`);
    assert.equal(answers.type, "function");
    assert.equal(answers.inFrame, "undefined");
    assert.deepEqual(JSON.parse(answers.unknown), { ok: false, error: "Command nope not found" });
    assert.deepEqual(JSON.parse(answers.title), { ok: true, value: "Tavro" });
    assert.deepEqual(JSON.parse(answers.refused), { ok: false, error: "Command plugin:window|set_title not allowed by ACL" });
    assert.deepEqual(JSON.parse(answers.hostname), await app.call("get_hostname"));
    assert.deepEqual(JSON.parse(answers.broken), { ok: false, error: "invalid call" });
  });

  it("delivers page-to-page events to listeners until they unlisten", async () => {
    const first = await app.listen("e2e-ping");
    const second = await app.listen("e2e-ping");
    assert.notEqual(first, second);
    await app.invoke("plugin:event|emit", { event: "e2e-ping", payload: { n: 1 } });
    await app.invoke("plugin:event|unlisten", { event: "e2e-ping", eventId: first });
    await app.invoke("plugin:event|emit", { event: "e2e-ping", payload: { n: 2 } });
    // Events come in the order sent: once the last one is in, a stray one would be too.
    await app.invoke("plugin:event|emit", { event: "e2e-ping", payload: { n: 3 } });
    await app.driver.wait(async () => (await app.events()).some((e) => e.payload?.n === 3), 15000, "the last ping did not come");
    const pings = (await app.events()).filter((e) => e.event === "e2e-ping");
    assert.deepEqual(
      pings.map((e) => [e.id, e.payload.n]),
      [
        [first, 1],
        [second, 1],
        [second, 2],
        [second, 3],
      ],
    );
  });

  it("delivers a burst of upload progress whole and in order, and another event behind it at once", async () => {
    const progress = await app.listen("upload-progress");
    const ping = await app.listen("e2e-ping");
    for (let n = 1; n <= 30; n++) {
      await app.invoke("plugin:event|emit", { event: "upload-progress", payload: { transferId: "burst", uploaded: n, total: 30 } });
    }
    await app.invoke("plugin:event|emit", { event: "e2e-ping", payload: { n: "behind" } });
    // Progress may be held back a little to go in batches, never past an event sent after it.
    await app.driver.wait(async () => (await app.events()).some((e) => e.payload?.n === "behind"), 15000, "the ping did not come");
    const seen = (await app.events())
      .filter((e) => e.id === progress || e.id === ping)
      .map((e) => (e.id === ping ? e.payload.n : e.payload.uploaded));
    assert.deepEqual(seen, [...Array.from({ length: 30 }, (_, i) => i + 1), "behind"]);
  });

  it("stays on its own origin: no navigation away and no second view", async () => {
    await app.driver.executeScript("window.location.href = 'https://example.invalid/elsewhere'");
    const opened = await app.driver.executeScript("return window.open('https://example.invalid/popup') === null");
    // Once refused, the navigation is over.
    const refused = () => app.log().filter((line) => line.kind === "refused-navigation").map((line) => line.uri);
    await app.driver
      .wait(async () => refused().includes("https://example.invalid/elsewhere"), 15000)
      .catch(() => assert.fail(`the navigation was not refused: ${refused().join(", ")}`));
    assert.equal(await app.driver.getCurrentUrl(), "tavro://localhost/");
    assert.equal(opened, true);
    assert.equal((await app.driver.getAllWindowHandles()).length, 1);
    assert.deepEqual(app.log().filter((line) => line.kind === "load"), []);
  });

  it("hands links meant for a browser to the desktop's handler", async () => {
    await app.driver.executeScript(`
      for (const [id, href, target, top] of [["e2e-blank", "https://example.invalid/blank", "_blank", 0],
                                             ["e2e-plain", "https://example.invalid/plain", "", 40]]) {
        const a = document.createElement("a");
        Object.assign(a, { id, href, target, textContent: id });
        a.style = "position: fixed; left: 0; z-index: 100000; display: block; background: white; top: " + top + "px";
        document.body.append(a);
      }`);
    await app.find("#e2e-blank").click();
    await app.find("#e2e-plain").click();
    const opened = () => app.log().filter((line) => line.kind === "open-url").map((line) => line.url);
    // A new-window link and a plain one reach the opener by two ways of WebKit's, in no set order.
    const both = ["https://example.invalid/blank", "https://example.invalid/plain"];
    await app.driver.wait(async () => both.every((url) => opened().includes(url)), 15000, `the opener got ${opened()}`);
    assert.equal(await app.driver.getCurrentUrl(), "tavro://localhost/");
    assert.deepEqual(opened().slice(-2).sort(), both);
    await app.driver.executeScript("document.getElementById('e2e-blank').remove(); document.getElementById('e2e-plain').remove()");
  });

  it("opens https links through the opener and refuses file URLs", async () => {
    assert.equal(await app.invoke("plugin:opener|open_url", { url: "https://example.invalid/x" }), null);
    assert.deepEqual(await app.call("plugin:opener|open_url", { url: "file:///etc/passwd" }), {
      ok: false,
      error: "Not allowed to open url file:///etc/passwd",
    });
    assert.equal(app.log().filter((line) => line.kind === "open-url").at(-1).url, "https://example.invalid/x");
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

  it("answers a scripted confirm, and the page's file input through the driver", async () => {
    app.setDialogs([{ dialog: "confirm", answer: true }]);
    assert.equal(await app.invoke("plugin:dialog|confirm", { message: "Continuer ?" }), true);

    // Under automation WebKit hands its file chooser to the driver: sendKeys gives the files.
    const file = join(app.dirs.root, "sessions.tavro");
    writeFileSync(file, "x");
    await app.driver.executeScript(`
      const input = document.createElement("input");
      input.type = "file";
      input.id = "e2e-file";
      input.addEventListener("change", () => { window.__e2eChosen = input.files[0]?.name ?? null; });
      document.body.append(input);`);
    await app.find("#e2e-file").sendKeys(file);
    await app.driver.wait(async () => (await app.driver.executeScript("return window.__e2eChosen")) !== undefined, 15000);
    assert.equal(await app.driver.executeScript("return window.__e2eChosen"), "sessions.tavro");
  });

  it("hands a dropped file to a page listener with its path, without a leave before the drop", async () => {
    const folder = join(app.dirs.root, "dropped");
    mkdirSync(folder, { recursive: true });
    const file = join(folder, "notes.txt");
    writeFileSync(file, "x");
    for (const event of ["tavro://drag-enter", "tavro://drag-over", "tavro://drag-drop", "tavro://drag-leave"])
      await app.listen(event);
    await app.drop([file], 120, 80);
    // GTK's leave that precedes the drop is held back until the main loop is idle, and then
    // dropped. The main loop is idle while the answer and the next call travel, and the next
    // drag's own leave is held back the same way: once it is in, a leave of the drop would be too.
    await app.invoke("e2e:drag-away", { paths: [file], x: 120, y: 80 });
    await app.driver.wait(async () => (await app.events()).some((e) => e.event === "tavro://drag-leave"), 15000, "no leave");
    const events = await app.events();
    assert.deepEqual(
      events.map((e) => e.event),
      ["tavro://drag-enter", "tavro://drag-over", "tavro://drag-drop", "tavro://drag-enter", "tavro://drag-over", "tavro://drag-leave"],
    );
    assert.deepEqual(events[2].payload, { paths: [file], position: { x: 120, y: 80 } });
    assert.equal(await app.driver.getCurrentUrl(), "tavro://localhost/");
  });

  it("takes a real GTK drag of files from the desktop, and a drag that leaves again", async () => {
    const file = join(app.dirs.root, "from desktop.txt");
    writeFileSync(file, "x");
    await app.driver.executeScript("window.__TAVRO_E2E_RECEIVED__.length = 0");
    await app.dragFromDesktop([file], { x: 400, y: 300 });
    // The drag that leaves comes next: once its leave is in, a held-back leave of the drop would
    // be in before it.
    await app.dragFromDesktop([file], { x: 400, y: 300, drop: false });
    const events = await app.events();
    const dropAt = events.findIndex((e) => e.event === "tavro://drag-drop");
    assert.ok(dropAt > 0, events.map((e) => e.event).join(", "));
    const dropped = events.slice(0, dropAt + 1);
    const names = dropped.map((e) => e.event);
    assert.equal(names[0], "tavro://drag-enter");
    assert.ok(!names.includes("tavro://drag-leave"), names.join(", "));
    assert.deepEqual(dropped[0].payload.paths, [file]);
    assert.deepEqual(dropped.at(-1).payload.paths, [file]);
    // The window sits at the display's origin (no window manager), so display and page agree.
    assert.deepEqual(dropped.at(-1).payload.position, { x: 400, y: 300 });
    assert.equal(await app.driver.getCurrentUrl(), "tavro://localhost/");

    const away = events.slice(dropAt + 1);
    assert.equal(away[0]?.event, "tavro://drag-enter", away.map((e) => e.event).join(", "));
    assert.deepEqual(
      away.filter((e) => e.event === "tavro://drag-drop" || e.event === "tavro://drag-leave").map((e) => e.event),
      ["tavro://drag-leave"],
    );
    assert.equal(away.at(-1).payload, null);
  });
});

describe("the real native dialogs", () => {
  let app;
  before(async () => {
    // No script: the program shows GTK's own dialogs.
    app = await startTavro({ env: { TAVRO_E2E_DIALOG_SCRIPT: "" } });
  });
  after(async () => {
    await app?.stop();
  });

  it("shows GTK's save dialog with the proposed name and answers null when it is closed", async () => {
    const pending = app.call("plugin:dialog|save", { options: { defaultPath: "a/b/export.tavro" } });
    const id = await app.waitForWindow("^Save File$");
    app.screenshotDisplay(join(app.dirs.root, "save-dialog.png"));
    execFileSync("xdotool", ["windowfocus", "--sync", id], { timeout: PAGE_TIMEOUT });
    execFileSync("xdotool", ["key", "Escape"]);
    assert.deepEqual(await pending, { ok: true, value: null });
  });

  it("answers a chosen folder from GTK's open dialog", async () => {
    const folder = join(app.dirs.root, "pick me");
    mkdirSync(folder, { recursive: true });
    const pending = app.call("plugin:dialog|open", { options: { directory: true, defaultPath: folder } });
    const id = await app.waitForWindow("^Select Folder$");
    // Once the dialog has the focus, GTK takes the keys in the order they were sent: the location
    // field opens at ctrl+l and takes the path, and Return accepts what it holds.
    execFileSync("xdotool", ["windowfocus", "--sync", id], { timeout: PAGE_TIMEOUT });
    execFileSync("xdotool", ["key", "ctrl+l"]);
    execFileSync("xdotool", ["type", folder + "/"]);
    execFileSync("xdotool", ["key", "Return"]);
    const answer = await pending;
    assert.deepEqual(answer, { ok: true, value: folder });
  });
});
