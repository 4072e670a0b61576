// The figures of the real window, run by bench/run through scripts/e2e-run (its own Xvfb and
// WebKitWebDriver): start-up to the painted page and PSS at the login page against MiniBrowser
// on a blank page (both started bare, watched by tavro_window_probe), then, in the test build
// through the driver, PSS logged in with one SSH terminal open, the CPU of one idle terminal tab,
// and keystroke to echo in that tab's xterm.js view.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { By, located, startTavro } from "../tests/e2e/lib/tavro.mjs";
import { passwordSession, startSshd } from "../tests/e2e/lib/sshd.mjs";
import { typeInto, waitForScreen } from "../tests/e2e/lib/terminal.mjs";
import { sftpPanelFigures } from "./window_sftp.mjs";

const env = (name) => {
  if (!process.env[name]) throw new Error(`${name} is not set (bench/run sets it)`);
  return process.env[name];
};
const probe = env("TAVRO_BENCH_PROBE");
const tavro = env("TAVRO_BENCH_BINARY");
const miniBrowser = env("TAVRO_BENCH_MINIBROWSER");
const runs = Number(process.env.TAVRO_BENCH_RUNS || 3);
const keystrokes = Number(process.env.TAVRO_BENCH_KEYSTROKES || 200);
const settleSeconds = 5;
const cpuSeconds = 30;

const sorted = (values) => [...values].sort((a, b) => a - b);
const median = (values) => {
  const s = sorted(values);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};
const spread = (values, digits) =>
  values.length ? `${Math.min(...values).toFixed(digits)} / ${median(values).toFixed(digits)} / ${Math.max(...values).toFixed(digits)}` : "-";
const percentile = (values, p) => sorted(values)[Math.min(values.length - 1, Math.ceil((p / 100) * values.length) - 1)];

const summary = [];
function row({ figure, unit, ours, reference = [], referenceName = "", target = 0, targetText = "", digits = 3 }) {
  const ratios = ours.map((v, i) => v / reference[i]).filter((r) => Number.isFinite(r));
  const met = target > 0 ? (median(ratios) <= target ? "met" : "NOT MET") : "";
  console.log(`\n${figure} (${unit}, min / median / max of ${ours.length} runs)`);
  console.log(`  tavro      ${spread(ours, digits)}`);
  if (reference.length) {
    console.log(`  ${referenceName}\n             ${spread(reference, digits)}`);
    console.log(`  ratio      ${spread(ratios, 2)}${target > 0 ? `   target ${targetText}: ${met}` : ""}`);
  }
  summary.push({ figure, ratio: ratios.length ? median(ratios).toFixed(2) : "", targetText, met });
}

// Starts a program bare on fresh folders and watches it: { window_s, painted_s, pss_kib, cpu_percent }.
function watch(argv, { cpu = 0 } = {}) {
  const root = mkdtempSync(join(tmpdir(), "tavro-bench-window-"));
  try {
    const out = execFileSync(probe, ["--settle", String(settleSeconds), "--cpu", String(cpu), "--", ...argv], {
      env: {
        ...process.env,
        XDG_CONFIG_HOME: join(root, "config"),
        XDG_DATA_HOME: join(root, "data"),
        XDG_CACHE_HOME: join(root, "cache"),
      },
      encoding: "utf8",
    });
    return JSON.parse(out.trim().split("\n").pop());
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

function tree(pid, cpu = 0) {
  return JSON.parse(execFileSync(probe, ["--tree", String(pid), "--cpu", String(cpu)], { encoding: "utf8" }).trim());
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// CPU of the program's whole tree over cpuSeconds: its percent of a core and the ticks by process.
function cpuOver(pid) {
  const measured = tree(pid, cpuSeconds);
  return {
    percent: measured.cpu_percent,
    ticks: JSON.stringify(Object.fromEntries(Object.entries(measured.each).map(([k, v]) => [k, v.cpu_ticks]))),
  };
}

// What one poll costs the page: a read_ssh_output call and its answer, to an id that has no
// connection (so no terminal output is taken away), through the page channel as the page makes
// it, and through WebKit's script message handler as the page does without the channel.
async function pollRoundTrips(app) {
  return app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const message = JSON.stringify({ cmd: "read_ssh_output", args: { connectionId: "999" } });
    const ways = {
      channel: () => new Promise((resolve) => window.__TAVRO_CHANNEL__(message, resolve)),
      handler: () => window.webkit.messageHandlers.tavro.postMessage(message),
    };
    // The page's clock counts whole milliseconds: 200 calls one after the other, timed together.
    (async () => {
      const mean = {};
      for (const [way, call] of Object.entries(ways)) {
        const start = performance.now();
        for (let i = 0; i < 200; ++i) await call();
        mean[way] = (performance.now() - start) / 200;
      }
      done(mean);
    })();`);
}

// One key into the view: from the key's arrival in the page to the echoed character drawn in the
// terminal's rows, timed by the page's own clock. The echo is wiped with a backspace afterwards.
async function keystrokeToEcho(app, id, key) {
  await app.driver.executeScript(
    `const view = document.querySelector('[data-terminal="' + arguments[0] + '"]');
     const rows = view.querySelector('.xterm-rows');
     const input = view.querySelector('textarea.xterm-helper-textarea');
     const key = arguments[1];
     const count = () => rows.textContent.split(key).length;
     const before = count();
     const probe = { start: null, echo: null, count, before };
     window.__benchKey = probe;
     input.addEventListener('keydown', () => { probe.start ??= performance.now(); }, { capture: true, once: true });
     const seen = new MutationObserver(() => {
       if (probe.start !== null && count() > before) { probe.echo = performance.now(); seen.disconnect(); }
     });
     seen.observe(rows, { subtree: true, childList: true, characterData: true });`,
    id,
    key,
  );
  await typeInto(app, id, key);
  const ms = await app.driver.wait(
    () => app.driver.executeScript("const p = window.__benchKey; return p.echo === null ? null : p.echo - p.start;"),
    10000,
    "no echo",
  );
  // Backspace (the driver's key code), then wait until the character has gone again.
  await typeInto(app, id, "\uE003");
  await app.driver.wait(
    () => app.driver.executeScript("const p = window.__benchKey; return p.count() === p.before;"),
    10000,
    "the echo was not wiped",
  );
  return ms;
}

// A large answer's way to the page: list_folder_files_recursively of a local folder of 100,000
// files, from the call to its answer's text in the page (the page's own parse left out), through
// the page channel and through WebKit's script message handler, in turns.
async function largeAnswerHandoff(app) {
  const folder = mkdtempSync(join(tmpdir(), "tavro-bench-answer-"));
  try {
    for (let i = 0; i < 100000; ++i) writeFileSync(join(folder, `file-${i}.txt`), "");
    await app.driver.manage().setTimeouts({ script: 10 * 60 * 1000 });
    const times = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const message = JSON.stringify({ cmd: "list_folder_files_recursively", args: { localFolderPath: arguments[0], remoteFolderPath: "/srv/upload" } });
      const ways = {
        channel: () => new Promise((resolve) => window.__TAVRO_CHANNEL__(message, resolve)),
        handler: () => window.webkit.messageHandlers.tavro.postMessage(message),
      };
      (async () => {
        const times = { channel: [], handler: [], bytes: 0 };
        for (let run = 0; run < arguments[1]; ++run) {
          for (const [way, call] of Object.entries(ways)) {
            const start = performance.now();
            const text = await call();
            times[way].push(performance.now() - start);
            if (!text.startsWith('{"ok":true')) throw new Error(text.slice(0, 200));
            times.bytes = text.length;
          }
        }
        done(times);
      })().catch((e) => done({ error: String(e) }));`, folder, runs);
    if (times.error) throw new Error(times.error);
    console.log(`\nlarge answer to the page: a local folder of 100,000 files listed, ${(times.bytes / 1e6).toFixed(1)} MB of answer (ms, min / median / max of ${runs} runs, to the answer's text in the page)`);
    console.log(`  page channel              ${spread(times.channel, 0)}`);
    console.log(`  script message handler    ${spread(times.handler, 0)}`);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

async function main() {
  const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
  console.log(`Window figures; load average at the start: ${load()}`);

  // Bare start-ups, turn by turn.
  const ours = [];
  const ref = [];
  for (let i = 0; i < runs; ++i) {
    ours.push(watch([tavro]));
    ref.push(watch([miniBrowser, "about:blank"]));
  }
  // Before any window of the driver's: the probe wants the display to itself.
  const blankCpu = watch([miniBrowser, "about:blank"], { cpu: cpuSeconds }).cpu_percent;
  row({
    figure: "start-up: real window to first painted page",
    unit: "s",
    ours: ours.map((r) => r.painted_s),
    reference: ref.map((r) => r.window_s),
    referenceName: "MiniBrowser about:blank to its window",
    target: 1.2,
    targetText: "<= 1.20",
  });
  console.log(`  (tavro to its window: ${spread(ours.map((r) => r.window_s), 3)} s;` +
    ` MiniBrowser to its drawn window: ${spread(ref.map((r) => r.painted_s), 3)} s)`);
  const loginPss = ours.map((r) => r.pss_kib / 1024);
  const blankPss = ref.map((r) => r.pss_kib / 1024);
  const blankPrivate = ref.map((r) => r.private_kib / 1024);
  row({
    figure: `private memory (USS, shared pages left out), idle at the login page`,
    unit: "MiB",
    ours: ours.map((r) => r.private_kib / 1024),
    reference: blankPrivate,
    referenceName: "MiniBrowser on about:blank",
    digits: 0,
  });
  row({
    figure: `PSS, all processes, idle at the login page (${settleSeconds} s after paint)`,
    unit: "MiB",
    ours: loginPss,
    reference: blankPss,
    referenceName: "MiniBrowser on about:blank",
    target: 1.2,
    targetText: "<= 1.20",
    digits: 0,
  });

  // The test build through the driver: logged in, one SSH terminal tab.
  const sshd = await startSshd();
  const app = await startTavro();
  try {
    const pid = Number(readFileSync(app.run.pidFile, "utf8").trim());
    // Where the start-up goes: the process's start (from /proc, 10 ms steps), the page's
    // navigation start, its DOMContentLoaded and load.
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const startTicks = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]);
    const bootSeconds = Number(/^btime (\d+)/m.exec(readFileSync("/proc/stat", "utf8"))[1]);
    const processStart = bootSeconds * 1000 + startTicks * 10;
    const nav = JSON.parse(
      await app.driver.executeScript(`const n = performance.getEntriesByType("navigation")[0];
        return JSON.stringify({ origin: performance.timeOrigin, dcl: n.domContentLoadedEventEnd, load: n.loadEventEnd });`),
    );
    console.log(
      `\n(test build through the driver: navigation starts ${(nav.origin - processStart).toFixed(0)} ms after the process;` +
        ` DOMContentLoaded at +${nav.dcl.toFixed(0)} ms, load at +${nav.load.toFixed(0)} ms)`,
    );
    await sleep(settleSeconds * 1000);
    const atLogin = tree(pid);
    const driverLogin = atLogin.pss_kib / 1024;
    console.log(`(PSS by process, KiB, at the login page: ${JSON.stringify(Object.fromEntries(Object.entries(atLogin.each).map(([k, v]) => [k, v.pss_kib])))})`);
    await app.logInWithSessions([passwordSession(sshd, "web")]);
    // Logged in, no terminal yet: what the page costs without a tab to poll.
    await sleep(settleSeconds * 1000);
    const noTab = cpuOver(pid);
    const entry = await located(app.driver, By.xpath(`//aside//*[normalize-space(text())="web"]`));
    await app.driver.actions().doubleClick(entry).perform();
    await located(app.driver, By.css('[data-terminal="0"] .xterm-rows'), 15000);
    await waitForScreen(app, "0", /\$\s*$/m);
    await sleep(settleSeconds * 1000);
    const logged = tree(pid);
    const terminalPss = logged.pss_kib / 1024;
    console.log(`(PSS by process, KiB, logged in: ${JSON.stringify(Object.fromEntries(Object.entries(logged.each).map(([k, v]) => [k, v.pss_kib])))})`);
    const idleTab = cpuOver(pid);
    const idle = idleTab.percent;
    console.log(`(CPU ticks of 10 ms by process over ${cpuSeconds} s, idle tab: ${idleTab.ticks}; logged in without a tab: ${noTab.ticks})`);
    row({
      figure: "PSS, all processes, logged in with one SSH terminal open (test build)",
      unit: "MiB",
      ours: [terminalPss],
      reference: [median(blankPss)],
      referenceName: "MiniBrowser on about:blank (median above)",
      target: 1.2,
      targetText: "<= 1.20",
      digits: 0,
    });
    row({
      figure: "private memory (USS), logged in with one SSH terminal open (test build)",
      unit: "MiB",
      ours: [logged.private_kib / 1024],
      reference: [median(blankPrivate)],
      referenceName: "MiniBrowser on about:blank (median above)",
      digits: 0,
    });
    row({
      figure: "PSS, all processes, idle at the login page (test build, driver attached)",
      unit: "MiB",
      ours: [driverLogin],
      reference: [median(blankPss)],
      referenceName: "MiniBrowser on about:blank (median above)",
      digits: 0,
    });
    row({
      figure: `CPU, all processes, one idle SSH terminal tab over ${cpuSeconds} s`,
      unit: "% of a core",
      ours: [idle],
      reference: [blankCpu],
      referenceName: `MiniBrowser idle on about:blank over ${cpuSeconds} s`,
      digits: 2,
    });
    console.log(`  (logged in without a tab, over ${cpuSeconds} s: ${noTab.percent.toFixed(2)} % of a core)`);
    summary.push({ figure: "CPU of one idle terminal tab, % of a core", ratio: idle.toFixed(2), targetText: "<= 2 %", met: idle <= 2 ? "met" : "NOT MET" });

    const latencies = [];
    for (let i = 0; i < keystrokes; ++i) latencies.push(await keystrokeToEcho(app, "0", "abcdefghijklmnopqrstuvwxyz"[i % 26]));
    const p50 = median(latencies);
    const p99 = percentile(latencies, 99);
    console.log(`\nkeystroke to echo in the real window (ms, ${keystrokes} keys, SSH tab)`);
    console.log(`  min ${Math.min(...latencies).toFixed(1)}  median ${p50.toFixed(1)}  p99 ${p99.toFixed(1)}  max ${Math.max(...latencies).toFixed(1)}`);
    const trips = await pollRoundTrips(app);
    for (const [way, mean] of Object.entries(trips))
      console.log(`  one polling round trip from the page through the ${way === "channel" ? "page channel" : "script message handler"}: ${mean.toFixed(3)} ms (mean of 200 one after the other)`);
    await largeAnswerHandoff(app);
    summary.push({ figure: "keystroke to echo, median ms", ratio: p50.toFixed(1), targetText: "<= 30", met: p50 <= 30 ? "met" : "NOT MET" });
    summary.push({ figure: "keystroke to echo, p99 ms", ratio: p99.toFixed(1), targetText: "<= 60", met: p99 <= 60 ? "met" : "NOT MET" });
  } finally {
    await app.stop();
    await sshd.stop();
  }

  // The SFTP panel on a large folder and a folder upload (bench/window_sftp.mjs), with its own
  // program and server.
  await sftpPanelFigures({ probe, runs, row, summary, median });

  console.log("\nSummary (median ratio tavro / reference, or the figure itself)");
  for (const s of summary) console.log(`  ${s.figure.padEnd(72)} ${String(s.ratio).padStart(6)}  ${s.targetText} ${s.met}`);
  console.log(`load average at the end: ${load()}`);
}

await main();
