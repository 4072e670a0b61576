// Fails the test that leaves work behind: a timer or animation frame it created and did not see
// through, or an error that escaped it (an unhandled rejection, an uncaught exception, an error
// event of the window). Left alone, such work runs during a later test or after the environment
// is gone, where it fails the run as a whole, named after no test.
//
// Installed when this module loads, so that what the setup file imports after it schedules
// through the tracked functions too.
import { afterAll, beforeEach } from "vitest";

type Kind = "setTimeout" | "setInterval" | "requestAnimationFrame";
type Site = { stack?: string };

interface Pending {
  kind: Kind;
  delay: number | undefined;
  site: Site;
  cancel: () => void;
}

interface Escaped {
  how: string;
  error: unknown;
  test: string | undefined;
}

type Handler = (...args: unknown[]) => unknown;
type SetTimer = (handler: unknown, delay?: number, ...args: unknown[]) => unknown;
type ClearTimer = (handle?: unknown) => void;

interface TimerApi {
  setTimeout: SetTimer;
  clearTimeout: ClearTimer;
  setInterval: SetTimer;
  clearInterval: ClearTimer;
  requestAnimationFrame?: (callback: FrameRequestCallback) => number;
  cancelAnimationFrame?: (handle: number) => void;
}

const SHOWN_FRAMES = 8;
// Rounds of frames and loop turns the end of a test waits for; an animation that is still
// asking for more after these is not finishing by itself.
const SETTLE_ROUNDS = 10;

// Node's timers are objects; a caller may also clear one by the number it converts to.
const timers = new Map<unknown, Pending>();
const frames = new Map<number, Pending>();
const escaped: Escaped[] = [];
let running: string | undefined;
let lastTest: string | undefined;

const api = globalThis as unknown as TimerApi;
const realSetTimeout = api.setTimeout;
const realRequestFrame = api.requestAnimationFrame;
const realSetImmediate = globalThis.setImmediate;

function creationSite(above: (...args: never[]) => unknown): Site {
  const site: Site = {};
  // V8 formats the frames only when the stack is read, so a timer that is seen through costs little.
  Error.captureStackTrace(site, above);
  return site;
}

// The creating frames, up to where the test runner calls in.
function frameLines(site: Site): string[] {
  const root = process.cwd() + "/";
  const lines = (site.stack ?? "")
    .split("\n")
    .map((line) => line.trim())
    .filter(
      (line) => line.startsWith("at ") && !line.includes("node:internal") && !line.includes("src/test/leak-guard.ts"),
    )
    .map((line) => line.slice(3).replace("file://", "").replaceAll(root, ""));
  const runner = lines.findIndex((line) => line.includes("node_modules/@vitest/"));
  return runner === -1 ? lines : lines.slice(0, runner);
}

// jsdom schedules on the same globals for its own work (the 60 Hz frame pump, the
// selectionchange event); that work is jsdom's to stop, at the latest when its window closes.
const isJsdomOwn = (p: Pending) => frameLines(p.site)[0]?.includes("node_modules/jsdom/") ?? false;

function timerKey(handle: unknown): unknown {
  if (timers.has(handle) || (typeof handle !== "number" && typeof handle !== "string")) return handle;
  for (const key of timers.keys()) {
    if (typeof key === "object" && key !== null && Symbol.toPrimitive in key && Number(key) === Number(handle))
      return key;
  }
  return handle;
}

function wrap(target: TimerApi): () => void {
  const real: TimerApi = {
    setTimeout: target.setTimeout,
    clearTimeout: target.clearTimeout,
    setInterval: target.setInterval,
    clearInterval: target.clearInterval,
  };
  const { setTimeout: setT, clearTimeout: clearT, setInterval: setI, clearInterval: clearI } = real;

  function trackedSetTimeout(handler: unknown, delay?: number, ...args: unknown[]): unknown {
    if (typeof handler !== "function" || running === undefined) return setT(handler, delay, ...args);
    const site = creationSite(trackedSetTimeout);
    const handle = setT(
      function (this: unknown, ...callArgs: unknown[]) {
        timers.delete(handle);
        return (handler as Handler).apply(this, callArgs);
      },
      delay,
      ...args,
    );
    timers.set(handle, { kind: "setTimeout", delay, site, cancel: () => clearT(handle) });
    return handle;
  }

  function trackedSetInterval(handler: unknown, delay?: number, ...args: unknown[]): unknown {
    if (typeof handler !== "function" || running === undefined) return setI(handler, delay, ...args);
    const site = creationSite(trackedSetInterval);
    const handle = setI(handler, delay, ...args);
    timers.set(handle, { kind: "setInterval", delay, site, cancel: () => clearI(handle) });
    return handle;
  }

  // Node clears either kind with either function, and so do browsers.
  const trackedClearTimeout: ClearTimer = (handle) => {
    timers.delete(timerKey(handle));
    clearT(handle);
  };
  const trackedClearInterval: ClearTimer = (handle) => {
    timers.delete(timerKey(handle));
    clearI(handle);
  };

  Object.assign(target, {
    // Node's setTimeout carries its promisified form; keep it.
    setTimeout: Object.assign(trackedSetTimeout, setT),
    clearTimeout: trackedClearTimeout,
    setInterval: Object.assign(trackedSetInterval, setI),
    clearInterval: trackedClearInterval,
  });

  const { requestAnimationFrame: request, cancelAnimationFrame: cancel } = target;
  if (request && cancel) {
    real.requestAnimationFrame = request;
    real.cancelAnimationFrame = cancel;
    const trackedRequestAnimationFrame = (callback: FrameRequestCallback): number => {
      if (running === undefined) return request(callback);
      const site = creationSite(trackedRequestAnimationFrame);
      const handle = request((time) => {
        frames.delete(handle);
        callback(time);
      });
      frames.set(handle, { kind: "requestAnimationFrame", delay: undefined, site, cancel: () => cancel(handle) });
      return handle;
    };
    target.requestAnimationFrame = trackedRequestAnimationFrame;
    target.cancelAnimationFrame = (handle) => {
      frames.delete(handle);
      cancel(handle);
    };
  }

  return () => Object.assign(target, real);
}

// Work queued for the next frame or the next turn of the loop finishes by itself: an animation
// step a library does not cancel when its component unmounts, a toast list's re-render. Let it
// run while the test is still the one running; a timer with a delay is not waited for.
async function settle(): Promise<void> {
  for (let round = 0; round < SETTLE_ROUNDS; round++) {
    const frameDue = frames.size > 0 && realRequestFrame !== undefined;
    const turnDue = [...timers.values()].some((p) => p.kind === "setTimeout" && !((p.delay ?? 0) > 0));
    if (!frameDue && !turnDue) return;
    // Ours are asked for after the pending ones, so they run after them.
    if (frameDue) await new Promise((resolve) => realRequestFrame?.(resolve));
    if (turnDue) await new Promise((resolve) => realSetTimeout(resolve, 0));
  }
}

function describePending(p: Pending): string {
  const call = p.kind === "requestAnimationFrame" ? "requestAnimationFrame(...)" : `${p.kind}(..., ${p.delay ?? 0} ms)`;
  const where = frameLines(p.site)
    .slice(0, SHOWN_FRAMES)
    .map((line) => `      ${line}`)
    .join("\n");
  return `  ${call}, created at\n${where}`;
}

// Takes what the running test left behind, cancels it, and says what it was. The error's own
// stack is where the first of them was created, so the report points there.
function leftovers(): Error | undefined {
  const left = [...timers.values(), ...frames.values()].filter((p) => !isJsdomOwn(p));
  for (const p of left) p.cancel();
  timers.clear();
  frames.clear();
  if (left.length === 0) return undefined;
  const error = new Error(
    `${left.length} timer(s) or frame(s) created by the test were still pending at its end; ` +
      `clear them, or let the component that owns them finish or unmount:\n${left.map(describePending).join("\n")}`,
  );
  const firstSite = (left[0]?.site.stack ?? "").split("\n").filter((line) => !line.includes("src/test/leak-guard.ts"));
  error.stack = [`Error: ${left.length} timer(s) or frame(s) left pending`, ...firstSite.slice(1)].join("\n");
  return error;
}

function escapedFrom(test: string | undefined): Error | undefined {
  const mine = escaped.filter((e) => e.test === test);
  if (mine.length === 0) return undefined;
  escaped.splice(0, escaped.length, ...escaped.filter((e) => e.test !== test));
  const where = test === undefined ? `outside any test (the last one to run: ${lastTest ?? "none"})` : "the test";
  const texts = mine.map(
    (e) => `  ${e.how}: ${e.error instanceof Error ? `${e.error.name}: ${e.error.message}` : String(e.error)}`,
  );
  const error = new Error(`${mine.length} error(s) escaped ${where}:\n${texts.join("\n")}`, { cause: mine[0]?.error });
  // Where it was noticed says nothing; the cause's stack says where it came from.
  error.stack = `Error: ${error.message}`;
  return error;
}

const onUncaught = (error: unknown) => void escaped.push({ how: "uncaught exception", error, test: running });
const onUnhandled = (error: unknown) => void escaped.push({ how: "unhandled rejection", error, test: running });

const targets = new Set<TimerApi>([api]);
if (typeof window !== "undefined") targets.add(window as unknown as TimerApi);
const restores = [...targets].map(wrap);
const ours = api.setTimeout;

// Vitest reports these itself only while no one else listens, at the end of the run; here they
// fail the test that was running. jsdom's error events reach Vitest as uncaught exceptions.
process.on("uncaughtException", onUncaught);
process.on("unhandledRejection", onUnhandled);

beforeEach((context) => {
  running = context.task.fullTestName;
});

// Registered before any of the file's own hooks, so it runs after all of them.
afterAll(() => {
  process.off("uncaughtException", onUncaught);
  process.off("unhandledRejection", onUnhandled);
  for (const restore of restores) restore();
  const late = escapedFrom(undefined);
  if (late) throw late;
});

// The end of a test, after everything that unmounts or cleans up.
export async function checkTestLeftNothing(): Promise<void> {
  const problems: Error[] = [];
  if (api.setTimeout !== ours)
    problems.push(new Error("the test ended with the timers still replaced (fake timers not undone?)"));
  else await settle();
  // A rejection is reported once the microtasks run dry; let that happen while the test is current,
  // and before its timers are counted, so that one its continuations make counts too.
  await new Promise((resolve) => realSetImmediate(resolve));
  const left = leftovers();
  if (left) problems.push(left);
  const test = running;
  lastTest = test;
  running = undefined;
  const thrown = escapedFrom(test);
  if (thrown) problems.push(thrown);
  if (problems.length === 1) throw problems[0];
  if (problems.length > 1) throw new AggregateError(problems, problems.map((p) => p.message).join("\n\n"));
}
