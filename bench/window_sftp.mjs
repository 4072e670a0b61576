// The SFTP panel's figures in the real window, beside OpenSSH's sftp on the same server and folder:
// a remote folder of 100,000 entries until the panel shows it (against `sftp -b` with `ls -l`),
// the web process's memory growth for it, and a local folder of 10,000 small files uploaded from
// the panel (against `sftp -b` with `put -r`). Run from bench/window.mjs (scripts/e2e-run).

import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Remote } from "../tests/e2e/lib/remote.mjs";
import { PanelDriver } from "../tests/e2e/lib/sftp-panel.mjs";
import { passwordSession, startSshd } from "../tests/e2e/lib/sshd.mjs";
import { onEachCall as watchEachCall, startTavro } from "../tests/e2e/lib/tavro.mjs";

const ENTRIES = Number(process.env.TAVRO_BENCH_ENTRIES || 100000);
const UPLOAD_FILES = Number(process.env.TAVRO_BENCH_UPLOAD_FILES || 10000);
const UPLOAD_FILE_BYTES = 1024;
const SETTLE_MS = 5000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One `sftp -b` run of `lines` against the fixture, its output drained from a pipe as it comes;
// resolves with its time in seconds (connecting and logging in included).
function sftpBatch(remote, lines) {
  const dir = mkdtempSync(join(tmpdir(), "tavro-bench-sftp-"));
  const batch = join(dir, "batch");
  writeFileSync(batch, `${lines.join("\n")}\n`);
  const args = [
    "-q", "-b", batch, "-i", remote.key, "-P", String(remote.sshd.port),
    "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no",
    "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-F", "/dev/null",
    `${remote.sshd.user}@${remote.sshd.host}`,
  ];
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const child = spawn("sftp", args, { stdio: ["ignore", "pipe", "pipe"] });
    let lines = 0;
    let stderr = "";
    child.stdout.on("data", (chunk) => {
      for (const byte of chunk) if (byte === 10) lines++;
    });
    child.stderr.on("data", (chunk) => (stderr += chunk));
    child.on("error", reject);
    child.on("exit", (code) => {
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      rmSync(dir, { recursive: true, force: true });
      if (code !== 0) reject(new Error(`sftp -b failed (${code}): ${stderr}`));
      else resolve({ seconds, lines });
    });
  });
}

// The web process of the program started by the driver: its PSS and private memory, in MiB.
function webProcessMemory(probe, pid) {
  const tree = JSON.parse(execFileSync(probe, ["--tree", String(pid)], { encoding: "utf8" }).trim());
  const web = Object.keys(tree.each).find((name) => name.startsWith("WebKitWebProces"));
  if (!web) throw new Error("no web process below the program");
  const rollup = readFileSync(`/proc/${web.split(" ")[1]}/smaps_rollup`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] ?? 0);
  return { pss: field("Pss") / 1024, private: (field("Private_Clean") + field("Private_Dirty")) / 1024 };
}

// Page script that runs `perCall` for each call of the page, with `call` (the parsed call) and
// `reply` (its answer's promise), on whichever way the page calls.
const onEachCall = (perCall) => watchEachCall("bench", perCall);

// In the page: the time of every list_sftp_directory call of `path` from its sending to its answer
// and to the first row of the listing drawn, and the answer's text (to time its parse alone).
function watchListing(app, path, firstRow) {
  return app.driver.executeScript(
    `const [path, firstRow] = arguments;
     const watch = { sent: null, answered: null, shown: null, bytes: 0 };
     window.__BENCH_LIST__ = watch;
     window.__BENCH_LIST_REPLY__ = null;
     ${onEachCall(`
       if (call.cmd === "list_sftp_directory" && call.args.path === path && watch.sent === null) {
         watch.sent = performance.now();
         reply.then((answer) => {
           watch.answered = performance.now();
           watch.bytes = answer.length;
           window.__BENCH_LIST_REPLY__ = answer;
         });
       }`)}
     const seen = new MutationObserver(() => {
       if (watch.answered !== null && document.querySelector("[data-entry-path=" + CSS.escape(firstRow) + "]")) {
         watch.shown = performance.now();
         seen.disconnect();
       }
     });
     seen.observe(document.body, { subtree: true, childList: true });`,
    path,
    firstRow,
  );
}

// The page's own steps on the last answer, timed alone: the parse of the answer's text, and the
// panel's sort of its entries (folders first, then one collator's order).
function timePageSteps(app) {
  return app.driver.executeScript(`
    const text = window.__BENCH_LIST_REPLY__;
    window.__BENCH_LIST_REPLY__ = null;
    let start = performance.now();
    const entries = JSON.parse(text).value;
    const parse = performance.now() - start;
    // Each sort on a copy in the answer's own order.
    const collator = new Intl.Collator();
    let copy = [...entries];
    start = performance.now();
    copy.sort((a, b) => (a.is_directory !== b.is_directory ? (a.is_directory ? -1 : 1) : collator.compare(a.name, b.name)));
    const sort = performance.now() - start;
    copy = [...entries];
    start = performance.now();
    copy.sort((a, b) => (a.is_directory !== b.is_directory ? (a.is_directory ? -1 : 1) : a.name.localeCompare(b.name)));
    const localeSort = performance.now() - start;
    return { parse, sort, localeSort };`);
}

// In the page: the list (or the element `selector` names) scrolled by `step` pixels at each of
// `frames` animation frames, back to the top when the next step would pass the end; the time
// between frames, how many frames showed no row at the top of the view, and per frame the time in
// the list's scroll handlers (from a capturing listener on the window to one added last on the
// list: React's commit when it is forced there) and the rows added to the page.
function scrollFrames(app, frames, step, selector = "[data-sftp-panel] [data-entry-list] .mantine-ScrollArea-viewport") {
  return app.driver.executeAsyncScript(
    `const [frames, step, selector, done] = [arguments[0], arguments[1], arguments[2], arguments[arguments.length - 1]];
     const viewport = document.querySelector(selector);
     viewport.scrollTop = 0;
     const gaps = [];
     const handlers = [];
     const added = [];
     let empty = 0;
     let last = null;
     let inHandlers = 0;
     let rows = 0;
     let start = null;
     const began = (event) => { if (event.target === viewport) start = performance.now(); };
     const ended = () => { if (start !== null) inHandlers += performance.now() - start; start = null; };
     window.addEventListener("scroll", began, { capture: true });
     viewport.addEventListener("scroll", ended);
     const seen = new MutationObserver((changes) => {
       for (const change of changes) for (const node of change.addedNodes) if (node.dataset?.entryPath !== undefined) rows++;
     });
     seen.observe(viewport, { subtree: true, childList: true });
     const frame = (now) => {
       if (last !== null) {
         gaps.push(now - last);
         handlers.push(inHandlers);
         added.push(rows);
         const box = viewport.getBoundingClientRect();
         const top = document.elementFromPoint(box.left + 40, box.top + 5);
         if (!top || !top.closest("[data-entry-path]")) empty++;
       }
       last = now;
       inHandlers = 0;
       rows = 0;
       if (gaps.length >= frames) {
         seen.disconnect();
         window.removeEventListener("scroll", began, { capture: true });
         viewport.removeEventListener("scroll", ended);
         return done({ gaps, empty, handlers, added });
       }
       if (viewport.scrollTop + viewport.clientHeight + step > viewport.scrollHeight) viewport.scrollTop = 0;
       else viewport.scrollTop += step;
       requestAnimationFrame(frame);
     };
     requestAnimationFrame(frame);`,
    frames,
    step,
    selector,
  );
}

// The reference for the scrolling figures: the page hidden and, in the list's place and size, a
// plain scrolled element of 1,000 static rows of 50 px with texts like the panel's (no React, no
// component library), scrolled the same way by scrollFrames. Undone by the returned script.
const PLAIN_ROWS = 1000;
function showPlainRows(app) {
  return app.driver.executeScript(
    `const rows = arguments[0];
     const box = document.querySelector("[data-sftp-panel] [data-entry-list] .mantine-ScrollArea-viewport").getBoundingClientRect();
     document.getElementById("root").style.display = "none";
     const page = document.createElement("div");
     page.id = "bench-plain-rows";
     page.style.cssText = "position:fixed;overflow-y:auto;left:" + box.left + "px;top:" + box.top + "px;width:" + box.width + "px;height:" + box.height + "px";
     let html = "";
     for (let i = 0; i < rows; i++)
       html += '<div data-entry-path="' + i + '" style="height:50px;border-bottom:1px solid #2e2e2e;padding:0 12px;white-space:nowrap;overflow:hidden">' +
         '<div style="font-size:14px;padding-top:6px">entry-' + String(i).padStart(6, "0") + '</div>' +
         '<div style="font-size:12px;color:#828282">0 B • 12/16/2026, 9:00:00 AM</div></div>';
     page.innerHTML = html;
     document.body.append(page);`,
    PLAIN_ROWS,
  );
}
const hidePlainRows = (app) =>
  app.driver.executeScript(`document.getElementById("bench-plain-rows").remove(); document.getElementById("root").style.display = "";`);

// In the page: the time from a folder upload's file listing to the answer of its last upload, and
// the animation frames meanwhile that came late (the page's main thread held, answers waiting).
const LATE_FRAME_MS = 50;
function watchUpload(app, files) {
  return app.driver.executeScript(`
    const watch = { started: null, uploads: 0, answered: 0, last: null, trips: [], gaps: [], late: [] };
    window.__BENCH_UPLOAD__ = watch;
    let frame = null;
    const tick = (now) => {
      if (frame !== null && watch.started !== null && now - frame > ${LATE_FRAME_MS}) watch.late.push(now - frame);
      frame = now;
      if (watch.answered < ${files}) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    ${onEachCall(`
      if (call.cmd === "list_folder_files_recursively") watch.started ??= performance.now();
      if (call.cmd === "sftp_upload_file") {
        const sent = performance.now();
        if (watch.last !== null) watch.gaps.push(sent - watch.last);
        watch.uploads++;
        reply.then(() => {
          watch.answered++;
          watch.last = performance.now();
          watch.trips.push(watch.last - sent);
        });
      }`)}`);
}

export async function sftpPanelFigures({ probe, runs, row, summary, median }) {
  const sshd = await startSshd();
  const remote = new Remote(sshd);
  const work = `${await remote.home()}/bench-panel-${randomBytes(6).toString("hex")}`;
  const big = `${work}/big`;
  const local = mkdtempSync(join(tmpdir(), "tavro-bench-upload-"));
  const upload = join(local, "small");
  const app = await startTavro();
  try {
    await remote.must(`mkdir -p '${big}' && cd '${big}' && seq -f 'entry-%06g' 0 ${ENTRIES - 1} | xargs touch`);
    mkdirSync(upload);
    for (let n = 0; n < UPLOAD_FILES; n++) writeFileSync(join(upload, `f${String(n).padStart(5, "0")}.bin`), randomBytes(UPLOAD_FILE_BYTES));
    const pid = Number(readFileSync(app.run.pidFile, "utf8").trim());
    await app.logInWithSessions([passwordSession(sshd, "web")]);
    const panel = new PanelDriver(app);
    await panel.open("web");
    await panel.enter(work);

    // Listing, turn by turn with sftp's ls -l.
    const ours = [];
    const theirs = [];
    const growth = [];
    const left = [];
    const absolute = [];
    const steps = [];
    for (let i = 0; i < runs; i++) {
      await sleep(SETTLE_MS);
      const before = webProcessMemory(probe, pid);
      await watchListing(app, big, `${big}/entry-000000`);
      await app.driver.actions().doubleClick(await panel.row(big)).perform();
      await panel.waitForPath(big, 600000);
      const watch = await app.driver.wait(
        () => app.driver.executeScript("const w = window.__BENCH_LIST__; return w.shown === null ? null : w;"),
        600000,
        "the folder was not shown",
      );
      ours.push((watch.shown - watch.sent) / 1000);
      steps.push({ ...watch, ...(await timePageSteps(app)) });
      await sleep(SETTLE_MS);
      const shown = webProcessMemory(probe, pid);
      growth.push(shown.pss - before.pss);
      await panel.toolbar("Dossier parent");
      await panel.waitForPath(work, 60000);
      await panel.row(big);
      await sleep(2 * SETTLE_MS);
      const after = webProcessMemory(probe, pid);
      left.push(after.pss - before.pss);
      absolute.push(`${before.pss.toFixed(0)} -> ${shown.pss.toFixed(0)} -> ${after.pss.toFixed(0)}`);
      theirs.push((await sftpBatch(remote, [`ls -l ${big}`])).seconds);
    }
    // Scrolling, apart from the memory figures: a wheel's pace (100 px a frame) and a fling
    // (1,500 px a frame), beside frames with nothing to do.
    await app.driver.manage().setTimeouts({ script: 600000 });
    await app.driver.actions().doubleClick(await panel.row(big)).perform();
    await panel.row(`${big}/entry-000000`, 600000);
    const scrolls = [];
    for (const step of [0, 100, 1500]) scrolls.push({ step, ...(await scrollFrames(app, 120, step)) });
    await showPlainRows(app);
    for (const step of [0, 100, 1500]) {
      scrolls.push({ step, plain: true, ...(await scrollFrames(app, 120, step, "#bench-plain-rows")) });
    }
    await hidePlainRows(app);
    await panel.toolbar("Dossier parent");
    await panel.waitForPath(work, 60000);
    row({
      figure: `SFTP panel: a folder of ${ENTRIES} entries until its first rows are drawn`,
      unit: "s",
      ours,
      reference: theirs,
      referenceName: "sftp -b with ls -l of the same folder, output drained from a pipe",
      target: 1.5,
      targetText: "<= 1.50",
    });
    const ms = (values) => median(values).toFixed(0);
    console.log(
      `  where the page's time goes (medians, ms): call sent to answer arrived ${ms(steps.map((s) => s.answered - s.sent))}` +
        ` (back end and the way back, ${(median(steps.map((s) => s.bytes)) / 1048576).toFixed(1)} MiB of answer);` +
        ` answer to first rows drawn ${ms(steps.map((s) => s.shown - s.answered))}, of which the parse alone` +
        ` ${ms(steps.map((s) => s.parse))} and the sort alone ${ms(steps.map((s) => s.sort))}` +
        ` (with localeCompare per pair: ${ms(steps.map((s) => s.localeSort))})`,
    );
    for (const { step, plain, gaps, empty, handlers, added } of scrolls) {
      const frames = [...gaps].sort((a, b) => a - b);
      const what = plain ? `reference, ${PLAIN_ROWS} plain static rows in the list's place,` : "scrolled";
      const mean = (values) => (values.reduce((a, b) => a + b, 0) / values.length).toFixed(1);
      console.log(
        `  ${what} ${step} px a frame over ${frames.length} frames: frame to frame median ${median(frames).toFixed(1)} ms,` +
          ` 90th percentile ${frames[Math.floor(frames.length * 0.9)].toFixed(1)} ms, max ${frames.at(-1).toFixed(1)} ms;` +
          ` frames with no row at the top of the view: ${empty}` +
          (plain ? "" : `; per frame (mean): ${mean(handlers)} ms in the scroll handlers, ${mean(added)} rows added`),
      );
    }
    console.log(
      `  web process PSS growth, MiB: shown ${growth.map((g) => g.toFixed(0)).join(" / ")};` +
        ` ${2 * SETTLE_MS / 1000} s after going back up ${left.map((g) => g.toFixed(0)).join(" / ")}` +
        ` (PSS before -> shown -> back up, run by run: ${absolute.join(", ")})`,
    );
    summary.push({
      figure: `web process growth, ${ENTRIES} entries shown, MiB`,
      ratio: median(growth).toFixed(0),
      targetText: "<= 150",
      met: median(growth) <= 150 ? "met" : "NOT MET",
    });

    // A folder upload from the panel, turn by turn with sftp's put -r.
    const uploaded = [];
    const put = [];
    const trips = [];
    const tripsP50 = [];
    const gaps = [];
    const late = [];
    for (let i = 0; i < runs; i++) {
      await remote.must(`rm -rf '${work}/small'`);
      await watchUpload(app, UPLOAD_FILES);
      app.setDialogs([{ dialog: "open", answer: [upload] }]);
      await panel.uploadMenu("Dossiers");
      const watch = await app.driver.wait(
        () =>
          app.driver.executeScript(
            `const w = window.__BENCH_UPLOAD__; return w.answered === ${UPLOAD_FILES} ? w : null;`,
          ),
        1800000,
        "the folder upload did not end",
        1000,
      );
      uploaded.push((watch.last - watch.started) / 1000);
      trips.push(watch.trips.reduce((a, b) => a + b, 0) / watch.trips.length);
      gaps.push(watch.gaps.reduce((a, b) => a + b, 0) / watch.gaps.length);
      tripsP50.push(median(watch.trips));
      late.push(`${watch.late.length} summing ${(watch.late.reduce((a, b) => a + b, 0) / 1000).toFixed(1)} s`);
      const count = (await remote.must(`find '${work}/small' -type f | wc -l`)).toString().trim();
      if (count !== String(UPLOAD_FILES)) throw new Error(`${count} files arrived`);
      await panel.row(`${work}/small`, 60000);
      await remote.must(`rm -rf '${work}/small'`);
      put.push((await sftpBatch(remote, [`put -r ${upload} ${work}/small`])).seconds);
      const theirCount = (await remote.must(`find '${work}/small' -type f | wc -l`)).toString().trim();
      if (theirCount !== String(UPLOAD_FILES)) throw new Error(`sftp put ${theirCount} files`);
    }
    row({
      figure: `SFTP panel: a folder of ${UPLOAD_FILES} files of ${UPLOAD_FILE_BYTES} bytes uploaded`,
      unit: "s",
      ours: uploaded,
      reference: put,
      referenceName: "sftp -b with put -r of the same folder",
      target: 2,
      targetText: "<= 2.00",
    });
    console.log(
      `  per file (ms, median of the runs' means): upload call sent to answered ${median(trips).toFixed(2)}` +
        ` (its median ${median(tripsP50).toFixed(1)}); answer to the next file's call ${median(gaps).toFixed(2)};` +
        ` frames later than ${LATE_FRAME_MS} ms, run by run: ${late.join(", ")}`,
    );
  } finally {
    await app.stop();
    await remote.run(`rm -rf '${work}'`);
    remote.close();
    await sshd.stop();
    rmSync(local, { recursive: true, force: true });
  }
}
