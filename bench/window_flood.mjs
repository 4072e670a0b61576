// Memory of a terminal flood in the real window: one SSH terminal tab on the AsyncSSH test server,
// whose shell prints TAVRO_BENCH_FLOOD_BYTES of lines as fast as the client takes them; the
// program and all its processes are measured (RSS and PSS) before, at the peak, and 10, 30 and 60 s
// after the output's end marker is drawn. Run by
// bench/run through scripts/e2e-run, or alone:
//   TAVRO_BENCH_RUNS=5 scripts/e2e-run bench/window_flood.mjs

import { readFileSync } from "node:fs";
import { By, located, startTavro } from "../tests/e2e/lib/tavro.mjs";
import { passwordSession } from "../tests/e2e/lib/sshd.mjs";
import { startAsyncSshd } from "../tests/e2e/lib/asyncssh.mjs";
import { typeInto, waitForScreen } from "../tests/e2e/lib/terminal.mjs";
import { treeMemory } from "../tests/e2e/lib/memory.mjs";

const runs = Number(process.env.TAVRO_BENCH_RUNS || 5);
const floodBytes = Number(process.env.TAVRO_BENCH_FLOOD_BYTES || 1024 ** 3);
const settleSeconds = 5;
const afterSeconds = 60;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const mib = (value) => value.toFixed(0);

async function floodRun(sshd, run) {
  const app = await startTavro();
  try {
    const pid = Number(readFileSync(app.run.pidFile, "utf8").trim());
    await app.logInWithSessions([passwordSession(sshd, "web")]);
    const entry = await located(app.driver, By.xpath(`//aside//*[normalize-space(text())="web"]`));
    await app.driver.actions().doubleClick(entry).perform();
    await located(app.driver, By.css('[data-terminal="0"] .xterm-rows'), 15000);
    await waitForScreen(app, "0", /asyncssh shell for/);
    await sleep(settleSeconds * 1000);
    const before = treeMemory(pid);
    const started = Date.now();
    await typeInto(app, "0", `flood ${floodBytes}\r`);
    let peak = before;
    const sampler = setInterval(() => {
      const now = treeMemory(pid);
      if (now.rss > peak.rss) peak = now;
    }, 250);
    try {
      await waitForScreen(app, "0", new RegExp(`flood of ${floodBytes} bytes done`), 30 * 60 * 1000);
    } finally {
      clearInterval(sampler);
    }
    const seconds = (Date.now() - started) / 1000;
    const ended = treeMemory(pid);
    const marks = [];
    for (const at of [10, 30, afterSeconds]) {
      await sleep((at - (marks.at(-1)?.at ?? 0)) * 1000);
      marks.push({ at, ...treeMemory(pid) });
    }
    const last = marks.at(-1);
    console.log(
      `run ${run + 1}: ${(floodBytes / 1e6).toFixed(0)} MB in ${seconds.toFixed(1)} s; RSS / PSS MiB: before ${mib(before.rss)} / ${mib(before.pss)},` +
        ` peak ${mib(peak.rss)} / ${mib(peak.pss)}, at the marker ${mib(ended.rss)} / ${mib(ended.pss)},` +
        ` ${marks.map((m) => `${m.at} s after ${mib(m.rss)} / ${mib(m.pss)}`).join(", ")};` +
        ` held ${afterSeconds} s after: +${mib(last.rss - before.rss)} RSS, +${mib(last.pss - before.pss)} PSS`,
    );
    console.log(`  (PSS by process, MiB, before: ${JSON.stringify(before.each)}; ${afterSeconds} s after: ${JSON.stringify(last.each)})`);
    return { before, peak, last };
  } finally {
    await app.stop();
  }
}

export async function floodFigures() {
  console.log(`\nterminal flood: ${runs} runs of ${(floodBytes / 1e6).toFixed(0)} MB of lines through one SSH tab, each in a fresh program`);
  const sshd = await startAsyncSshd();
  const held = [];
  try {
    for (let run = 0; run < runs; ++run) {
      const { before, last } = await floodRun(sshd, run);
      held.push(last.pss - before.pss);
    }
  } finally {
    await sshd.stop();
  }
  console.log(`  PSS held ${afterSeconds} s after, MiB, run by run: ${held.map(mib).join(", ")} (bound 400)`);
  return held;
}

if (import.meta.url === `file://${process.argv[1]}`) await floodFigures();
