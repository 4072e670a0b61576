// Helpers for the end-to-end tests: the real test build under Xvfb, driven through
// WebKitWebDriver (scripts/e2e-run starts both and sets the environment read here).

import { execFile, execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";
import { Builder, By, until } from "selenium-webdriver";
import { Notifications } from "./notifications.mjs";

export { By, until };

// Page script: from now on runs `perCall` for each call the page makes, with `call` (the parsed
// call) and `reply` (a promise of its answer's text, rejected when WebKit fails the message),
// whichever way the page calls: the page channel that the program's extension gives it, else
// WebKit's script message handler. A later script under the same `name` replaces this one.
export function onEachCall(name, perCall) {
  return `
    if (!window.__TAVRO_E2E_WATCHERS__) {
      const watchers = (window.__TAVRO_E2E_WATCHERS__ = new Map());
      const tell = (text, reply) => {
        let call;
        try {
          call = JSON.parse(text);
        } catch {
          return;
        }
        for (const watcher of watchers.values()) watcher(call, reply);
      };
      const channel = window.__TAVRO_CHANNEL__;
      if (typeof channel === "function") {
        window.__TAVRO_CHANNEL__ = (text, answer) => {
          let settle = () => {};
          const reply = new Promise((resolve) => { settle = resolve; });
          const accepted = channel(text, (answered) => { settle(answered); answer(answered); });
          // Not taken: the page sends it again through the handler, which tells of it there.
          if (accepted) tell(text, reply);
          return accepted;
        };
      }
      // WebKit may hand out a new handler object at each look-up: wrap the method they share.
      const shared = Object.getPrototypeOf(window.webkit.messageHandlers.tavro);
      const post = shared.postMessage;
      shared.postMessage = function (text) {
        const reply = post.call(this, text);
        tell(text, reply);
        return reply;
      };
    }
    window.__TAVRO_E2E_WATCHERS__.set(${JSON.stringify(name)}, (call, reply) => { ${perCall} });`;
}

// How long a wait for the page's answer to a step may take: the page answers at once on an idle
// machine, and a busy 2-core one can stall it for seconds. A wait ends as soon as its condition
// holds, so only a failure waits this long.
export const PAGE_TIMEOUT = 15000;
// The page's first load waits for the program's start and WebKit's processes as well: 2 to 3 s on
// an idle machine, more than 30 s seen on a busy 2-core one.
const PAGE_LOAD_TIMEOUT = 60000;
const QUIT_TIMEOUT = 30000;
const HELPERS_TIMEOUT = 10000;

// Waits for the first element the locator finds. WebKit's driver may call nodes stale while the page
// replaces them under the search; that is a reason to look again, not a failure.
export function located(driver, locator, timeout = PAGE_TIMEOUT, message = undefined) {
  return driver.wait(
    async () => {
      try {
        return (await driver.findElements(locator))[0] ?? null;
      } catch (e) {
        if (e.name === "StaleElementReferenceError") return null;
        throw e;
      }
    },
    timeout,
    message ?? `no element located ${locator}`,
  );
}

// Why a click on `element` would not land on it now: "" when it stood still from one frame to the
// next and nothing is over its centre, else "moving" or what covers it. With `scroll`, it is first
// brought to the middle of its view.
export function clickBlocker(driver, element, { scroll = false } = {}) {
  return driver.executeAsyncScript(
    `const [el, scroll, done] = arguments;
     if (scroll) el.scrollIntoView({ block: "center" });
     const place = () => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].join(); };
     const first = place();
     requestAnimationFrame(() => requestAnimationFrame(() => {
       if (place() !== first) return done("moving");
       const box = el.getBoundingClientRect();
       const top = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
       done(top && (top === el || el.contains(top)) ? "" : (top ? top.outerHTML.slice(0, 200) : "nothing"));
     }));`,
    element,
    scroll,
  );
}

// For a failure's message: whether the page still draws frames (transitions and tooltips wait for
// them), its visibility, and the dialogs it holds.
export async function pageState(driver) {
  try {
    return JSON.stringify(
      await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const asked = performance.now();
        const state = (frame) => ({
          frame,
          visibility: document.visibilityState,
          focus: document.hasFocus(),
          // Each dialog's text, and the "opened" its modal was last drawn with (React's own record,
          // read through the element): a dialog drawn while not opened is one whose close is stuck.
          dialogs: [...document.querySelectorAll("section[role=dialog]")].map((d) => {
            const key = Object.keys(d).find((k) => k.startsWith("__reactFiber$"));
            let fiber = key ? d[key] : null;
            while (fiber && !(fiber.memoizedProps && "opened" in fiber.memoizedProps)) fiber = fiber.return;
            return { text: d.textContent.slice(0, 40), opened: fiber ? fiber.memoizedProps.opened : "unknown" };
          }),
        });
        const late = setTimeout(() => done(state("none within 2 s")), 2000);
        requestAnimationFrame(() => { clearTimeout(late); done(state("after " + Math.round(performance.now() - asked) + " ms")); });`),
    );
  } catch (e) {
    return `unknown (${e.message})`;
  }
}

// Runs every clean-up step in order, also those after one that fails, so that a failing step
// leaves neither the program nor the server behind; then throws the first failure.
export async function endAll(...steps) {
  let failure = null;
  for (const step of steps) {
    try {
      await step();
    } catch (e) {
      failure ??= e;
    }
  }
  if (failure) throw failure;
}

// The user's login shell from the password database, as a desktop session sets SHELL.
export function loginShell() {
  return userInfo().shell || "/bin/sh";
}

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the test through scripts/e2e-run`);
  return value;
}

function shellQuote(text) {
  return `'${String(text).replaceAll("'", "'\\''")}'`;
}

// Starts the program on a fresh HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME and
// waits for the page. `dialogs` is the first list of scripted dialog answers (see setDialogs);
// `coreLimit`, when given, is the soft core-file limit the program is started with (ulimit -c).
// A start that fails ends what it started: the driver allows one session at a time, so a session
// left behind would fail every later start of the file.
export async function startTavro({ dialogs = [], env = {}, coreLimit = null } = {}) {
  const root = mkdtempSync(join(tmpdir(), "tavro-e2e-run-"));
  const dirs = { root, home: join(root, "home"), config: join(root, "config"), data: join(root, "data"), cache: join(root, "cache") };
  const logFile = join(root, "e2e.log");
  const scriptFile = join(root, "dialogs.json");
  const pidFile = join(root, "pid");
  const binary = required("TAVRO_E2E_BINARY");
  const wrapper = join(root, "tavro-e2e.sh");
  const run = { dirs, logFile, scriptFile, pidFile, binary, wrapper };
  writeFileSync(scriptFile, JSON.stringify(dialogs));
  writeFileSync(logFile, "");

  // WebKitWebDriver starts the browser binary it is given with the driver's own environment, so
  // a small wrapper sets this run's folders and then becomes the program. The home is the run's
  // own, empty, so that a local shell reads no start-up file of whoever runs the tests (~/.bashrc,
  // ~/.profile), nor one that ENV, BASH_ENV or ZDOTDIR names. SHELL is the login shell, as a
  // desktop session sets it, whatever shell started the tests.
  const vars = {
    HOME: dirs.home,
    SHELL: loginShell(),
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    TAVRO_E2E_LOG: logFile,
    TAVRO_E2E_DIALOG_SCRIPT: scriptFile,
    GSETTINGS_BACKEND: "memory",
    ...env,
  };
  writeFileSync(
    wrapper,
    [
      "#!/bin/sh",
      "unset ENV BASH_ENV ZDOTDIR",
      `mkdir -p ${shellQuote(dirs.home)} ${shellQuote(dirs.config)} ${shellQuote(dirs.data)} ${shellQuote(dirs.cache)}`,
      ...Object.entries(vars).map(([k, v]) => `export ${k}=${shellQuote(v)}`),
      // Written whole or not at all: stop() may read it at any moment.
      `echo $$ > ${shellQuote(`${pidFile}.new`)} && mv ${shellQuote(`${pidFile}.new`)} ${shellQuote(pidFile)}`,
      ...(coreLimit === null ? [] : [`ulimit -c ${shellQuote(coreLimit)}`]),
      `exec ${shellQuote(binary)} "$@"`,
      "",
    ].join("\n"),
  );
  chmodSync(wrapper, 0o755);

  let driver = null;
  try {
    driver = await new Builder()
      .usingServer(required("TAVRO_E2E_WEBDRIVER_URL"))
      .withCapabilities({ browserName: "Tavro", "webkitgtk:browserOptions": { binary: wrapper, args: ["--automation"] } })
      .build();
    const app = new TavroApp(driver, run);
    await app.waitForPage();
    await app.notifications.record();
    return app;
  } catch (e) {
    await endRun(driver, run);
    throw e;
  }
}

// A process's state, parent and start time from /proc/<pid>/stat, or null once it has gone. The
// name may hold spaces and parentheses: the fields start after its last ")".
function processStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return { state: fields[0], parent: Number(fields[1]), started: fields[19] };
  } catch {
    return null;
  }
}

// The pid the run's wrapper wrote, while that process is still the wrapper or the program it
// became; else null (not started yet, or ended and its number possibly reused).
function programPid({ pidFile, binary, wrapper }) {
  let pid;
  let args;
  try {
    pid = Number(readFileSync(pidFile, "utf8").trim());
    // 0 or less would signal a whole process group, ours included.
    if (!Number.isInteger(pid) || pid <= 0) return null;
    args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
  } catch {
    return null;
  }
  return args[0] === binary || args.includes(wrapper) ? pid : null;
}

// The program and everything it started (WebKit's processes, local shells): [{ pid, started }].
function programTree(run) {
  const root = programPid(run);
  if (root === null) return [];
  return processTree(root);
}

// A process and all its descendants, the root first: [{ pid, started }].
export function processTree(root) {
  const table = new Map();
  let names;
  try {
    names = readdirSync("/proc");
  } catch {
    const stat = processStat(root);
    return stat ? [{ pid: root, started: stat.started }] : [];
  }
  for (const name of names) {
    const stat = /^\d+$/.test(name) ? processStat(Number(name)) : null;
    if (stat) table.set(Number(name), stat);
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, { parent }] of table) if (parent === tree[i]) tree.push(pid);
  }
  return tree.filter((pid) => table.has(pid)).map((pid) => ({ pid, started: table.get(pid).started }));
}

// Those of `tree` still running (the same pid started at the same time, not yet a zombie).
function stillRunning(tree) {
  return tree.filter(({ pid, started }) => {
    const stat = processStat(pid);
    return stat !== null && stat.state !== "Z" && stat.started === started;
  });
}

function kill(pid) {
  try {
    process.kill(pid, "SIGKILL");
  } catch {
    // Ended meanwhile.
  }
}

// Ends a run: the driver's session, which closes the program, then whatever of the program and
// its helpers is still there, then the run's folders. Never throws, so that it can end a failed
// start.
async function endRun(driver, run) {
  // Taken first: once the program has gone, its helpers belong to init and are not found by it.
  const tree = programTree(run);
  // The driver answers the end of its session once the program has closed; a program that does
  // not close must not hold the test file open until CTest's own timeout, so it is killed below.
  if (driver) {
    let bound;
    const late = new Promise((resolve) => {
      bound = setTimeout(() => resolve("late"), QUIT_TIMEOUT);
    });
    try {
      if ((await Promise.race([driver.quit(), late])) === "late") console.warn(`the driver did not end its session in ${QUIT_TIMEOUT} ms`);
    } catch {
      // The program may already be gone.
    } finally {
      clearTimeout(bound);
    }
  }
  for (const { pid } of stillRunning(tree.slice(0, 1))) kill(pid);
  // WebKit's helpers end by themselves when the program has gone, the network process once it
  // has written its storage into the run's folders; one that does not is killed.
  const deadline = Date.now() + HELPERS_TIMEOUT;
  while (stillRunning(tree).length > 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 100));
  for (const { pid } of stillRunning(tree)) {
    console.warn(`process ${pid} of the program was still running; killed`);
    kill(pid);
  }
  // A folder that cannot be removed in time is left behind rather than failing the test.
  for (let attempt = 0; ; attempt++) {
    try {
      rmSync(run.dirs.root, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
      return;
    } catch (err) {
      if (attempt >= 10) {
        console.warn(`could not remove ${run.dirs.root}: ${err}`);
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  }
}

export class TavroApp {
  constructor(driver, run) {
    this.driver = driver;
    this.run = run;
    this.dirs = run.dirs;
    this.logFile = run.logFile;
    this.scriptFile = run.scriptFile;
    // Every toast the page shows, recorded as it appears (lib/notifications.mjs).
    this.notifications = new Notifications(driver);
  }

  // The page has loaded and React has drawn into #root. The driver's wait looks again only once a
  // look has been answered, which a stalled program may never do: the bound holds for the whole.
  async waitForPage(timeout = PAGE_LOAD_TIMEOUT) {
    let bound;
    const late = new Promise((resolve, reject) => {
      bound = setTimeout(() => reject(new Error(`the page did not load in ${timeout} ms`)), timeout);
    });
    try {
      await Promise.race([
        this.driver.wait(
          async () => this.driver.executeScript("return document.readyState === 'complete' && !!document.querySelector('#root > *')"),
          timeout,
          "the page did not load",
        ),
        late,
      ]);
    } finally {
      clearTimeout(bound);
    }
  }

  // The call's envelope as the page gets it: { ok: true, value } or { ok: false, error }.
  async call(name, args = {}) {
    const text = await this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.tavro.postMessage(JSON.stringify({ cmd: arguments[0], args: arguments[1] }))
         .then(done, (e) => done(JSON.stringify({ ok: false, error: "rejected: " + String(e) })));`,
      name,
      args,
    );
    return JSON.parse(text);
  }

  // Like the page's invoke: the value, or a thrown Error whose message is the failure text.
  async invoke(name, args = {}) {
    const envelope = await this.call(name, args);
    if (!envelope.ok) throw new Error(envelope.error);
    return envelope.value;
  }

  // Makes an account and its saved sessions through invoke (save_session arguments, see
  // lib/sshd.mjs), then logs in through the login screen as a person does, so the main layout
  // loads those sessions. Resolves with the saved sessions' ids.
  async logInWithSessions(sessions = [], { username = "alice", password = "correct horse" } = {}) {
    await this.invoke("register", { username, password });
    await this.invoke("login", { username, password });
    const ids = [];
    for (const session of sessions) ids.push(await this.invoke("save_session", session));
    const name = await located(this.driver, By.css("input[placeholder=\"Entrez votre nom d'utilisateur\"]"));
    await name.clear();
    await name.sendKeys(username);
    const secret = await located(this.driver, By.css("input[placeholder='Entrez votre mot de passe']"));
    await secret.clear();
    await secret.sendKeys(password);
    await (await this.findByText("Se connecter")).click();
    await located(this.driver, By.css("[data-testid='header-username']"), PAGE_TIMEOUT, "the main layout did not open");
    return ids;
  }

  // Registers a listener from the page for `event`; what reaches it is read with events().
  async listen(event) {
    await this.driver.executeScript(`
      if (!window.__TAVRO_E2E_SINK__) {
        window.__TAVRO_E2E_RECEIVED__ = [];
        window.__TAVRO_E2E_SINK__ = (batch) => {
          for (const item of batch) if (item.handler >= 900000) window.__TAVRO_E2E_RECEIVED__.push(item);
        };
      }`);
    this.nextHandler = (this.nextHandler ?? 900000) + 1;
    return this.invoke("plugin:event|listen", {
      event,
      target: { kind: "Window", label: "main" },
      handler: this.nextHandler,
    });
  }

  // The events delivered to listeners made with listen(): [{ event, id, handler, payload }].
  async events() {
    return this.driver.executeScript("return window.__TAVRO_E2E_RECEIVED__ || []");
  }

  // Replaces the queue of scripted dialog answers. Each dialog takes the first entry:
  //   { dialog: "open" | "save" | "confirm" | "file-chooser", answer: <value> }
  // open answers null, a path or a list; save null or a path; confirm true or false;
  // file-chooser (the page's <input type=file>) a list of paths or null to cancel.
  setDialogs(answers) {
    writeFileSync(this.scriptFile, JSON.stringify(answers));
  }

  // The test build's log, one object a line: kinds "start", "load" (a load outside the program's
  // origin), "refused-navigation", "dialog" (with the options it got), "open-url", "page-loaded"
  // (a load of the view that finished, with its address), "web-process-terminated" (its reason),
  // "context-menu-offered" (WebKit's menu) and "context-menu-shown" (what the program left of it;
  // the test build opens none), both with their WebKitContextMenuAction numbers, -1 a separator.
  log() {
    if (!existsSync(this.logFile)) return [];
    return readFileSync(this.logFile, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((line) => JSON.parse(line));
  }

  // Feeds a file drop through the native drop path (enter, over, GTK's leave, drop).
  async drop(paths, x = 100, y = 100) {
    return this.invoke("e2e:drop", { paths, x, y });
  }

  // Drags files from a desktop-side GTK drag source (tavro_e2e_drag_source) onto the window with
  // xdotool, through GTK's own drag and drop; ends over the window at (x, y) of the display, or back
  // on the source when `drop` is false (a drag that leaves again). Needs listen() on the drag
  // events: it lets go once the page has the drag's enter (and, going back, its leave), and keeps
  // the source until the page has the drop, whose paths the window fetches from the source.
  async dragFromDesktop(paths, { x = 300, y = 300, drop = true } = {}) {
    const before = (await this.events()).length;
    const arrived = (name) =>
      this.driver.wait(async () => (await this.events()).slice(before).some((e) => e.event === name), PAGE_TIMEOUT, `the window got no ${name}`);
    const source = spawn(required("TAVRO_E2E_DRAG_SOURCE"), paths, { stdio: "ignore" });
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    // A wait for the source's window ends at the page's bound rather than holding node's one thread.
    const xdo = (...args) => execFileSync("xdotool", args.map(String), { timeout: PAGE_TIMEOUT });
    try {
      xdo("search", "--sync", "--onlyvisible", "--name", "^tavro-drag-source$");
      xdo("mousemove", 1450, 200);
      xdo("mousedown", 1);
      // In steps, paced as a hand moves, so the drag starts on the source and crosses over.
      const steps = 12;
      for (let i = 1; i <= steps; i++) {
        xdo("mousemove", Math.round(1450 + ((x - 1450) * i) / steps), Math.round(200 + ((y - 200) * i) / steps));
        await pause(60);
      }
      await arrived("tavro://drag-enter");
      if (!drop) {
        xdo("mousemove", 1450, 200);
        await arrived("tavro://drag-leave");
      }
      xdo("mouseup", 1);
      if (drop) await arrived("tavro://drag-drop");
    } finally {
      source.kill("SIGKILL");
    }
  }

  // Holds back every call of command `cmd` the page makes from now on, as a back end that has not
  // taken it up yet; the returned function sends them on, in order, and stops holding (call it in
  // a finally, and wrap no more calls meanwhile: it puts back what was there when the hold began).
  // A state the page shows only until the back end answers (a transfer waiting to start) is then
  // drawn for as long as the test looks. Either way the page calls, the call reaches the back end
  // through the way it was made.
  async holdCalls(cmd) {
    await this.driver.executeScript(
      `const cmd = arguments[0];
       const held = [];
       const matches = (text) => { try { return JSON.parse(text).cmd === cmd; } catch { return false; } };
       const channel = window.__TAVRO_CHANNEL__;
       if (typeof channel === "function") {
         window.__TAVRO_CHANNEL__ = (text, answer) => {
           if (!matches(text)) return channel(text, answer);
           held.push(() => { if (!channel(text, answer)) throw new Error("the page channel refused a held call"); });
           return true;
         };
       }
       const shared = Object.getPrototypeOf(window.webkit.messageHandlers.tavro);
       const post = shared.postMessage;
       shared.postMessage = function (text) {
         if (!matches(text)) return post.call(this, text);
         return new Promise((resolve, reject) => held.push(() => post.call(this, text).then(resolve, reject)));
       };
       window.__TAVRO_E2E_RELEASE__ = () => {
         if (typeof channel === "function") window.__TAVRO_CHANNEL__ = channel;
         shared.postMessage = post;
         for (const send of held.splice(0)) send();
       };`,
      cmd,
    );
    return () => this.driver.executeScript("window.__TAVRO_E2E_RELEASE__()");
  }

  // Starts recording the page's calls to the back end (name, arguments, whether and how each was
  // answered, and when it was sent and answered on the page's clock), read with calls().
  async recordCalls() {
    await this.driver.executeScript(`
      window.__TAVRO_E2E_CALLS__ = window.__TAVRO_E2E_CALLS__ || [];
      ${onEachCall(
        "recorded calls",
        `const entry = { cmd: call.cmd, args: call.args, answered: false, ok: null, at: performance.now(), answeredAt: null };
         window.__TAVRO_E2E_CALLS__.push(entry);
         reply.then((answer) => {
           entry.answered = true;
           entry.answeredAt = performance.now();
           entry.ok = JSON.parse(answer).ok === true;
         }, () => {
           entry.answered = true;
           entry.ok = false;
         });`,
      )}`);
  }

  // The calls recorded since recordCalls(), optionally only those of command `cmd`.
  async calls(cmd = undefined) {
    const all = await this.driver.executeScript("return window.__TAVRO_E2E_CALLS__ || []");
    return cmd === undefined ? all : all.filter((call) => call.cmd === cmd);
  }

  // Starts copying console output of the page into a list read by consoleMessages().
  async captureConsole() {
    await this.driver.executeScript(`
      if (!window.__TAVRO_E2E_CONSOLE__) {
        window.__TAVRO_E2E_CONSOLE__ = [];
        for (const level of ["log", "info", "warn", "error"]) {
          const original = console[level].bind(console);
          console[level] = (...args) => {
            window.__TAVRO_E2E_CONSOLE__.push({ level, text: args.map(String).join(" ") });
            original(...args);
          };
        }
      }`);
  }

  async consoleMessages() {
    return this.driver.executeScript("return window.__TAVRO_E2E_CONSOLE__ || []");
  }

  find(css) {
    return this.driver.findElement(By.css(css));
  }

  // The first element of `css` whose visible text contains `text`.
  async findByText(text, css = "*", timeout = PAGE_TIMEOUT) {
    const xpath = `//${css === "*" ? "*" : css}[contains(normalize-space(.), ${JSON.stringify(text)})][not(*[contains(normalize-space(.), ${JSON.stringify(text)})])]`;
    return located(this.driver, By.xpath(xpath), timeout, `no element with text ${text}`);
  }

  // A PNG of the whole test display (the window with its frame), written to `path`.
  screenshotDisplay(path) {
    execFileSync("import", ["-window", "root", path]);
    return path;
  }

  // The id of the first X window whose title matches `pattern` (xdotool's regular expression),
  // waiting for it without blocking the event loop (a driver call may be under way meanwhile).
  async waitForWindow(pattern, timeout = PAGE_TIMEOUT) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const ids = await new Promise((resolve) =>
        execFile("xdotool", ["search", "--onlyvisible", "--name", pattern], (error, stdout) => resolve(error ? "" : String(stdout))),
      );
      const id = ids.trim().split("\n")[0];
      if (id) return id;
      if (Date.now() > deadline) throw new Error(`no window named ${pattern}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  // The X window of the program: { id, title, width, height } from xdotool and xwininfo.
  // The program and every process it started: [{ pid, name }], the name as /proc gives it.
  processes() {
    return programTree(this.run).flatMap(({ pid }) => {
      try {
        return [{ pid, name: readFileSync(`/proc/${pid}/comm`, "utf8").trim() }];
      } catch {
        return []; // ended meanwhile
      }
    });
  }

  windowInfo() {
    const id = execFileSync("xdotool", ["search", "--sync", "--onlyvisible", "--name", "^Tavro$"], { timeout: PAGE_TIMEOUT })
      .toString().trim().split("\n")[0];
    const info = execFileSync("xwininfo", ["-id", id]).toString();
    const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(info)[1]);
    const title = execFileSync("xdotool", ["getwindowname", id]).toString().trim();
    return { id, title, width: field("Width"), height: field("Height") };
  }

  // The program's processes beside itself, with the program each runs: [{ pid, program }]
  // (WebKit's processes, local shells).
  children() {
    return programTree(this.run)
      .slice(1)
      .map(({ pid }) => {
        try {
          return { pid, program: readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0] };
        } catch {
          return null;
        }
      })
      .filter((child) => child?.program);  // not a zombie
  }

  // Kills the program's web processes as the system's OOM killer would; answers how many there were.
  killWebProcesses() {
    const web = this.children().filter(({ program }) => program.endsWith("/WebKitWebProcess"));
    for (const { pid } of web) kill(pid);
    return web.length;
  }

  // Ends the session and the program and removes the run's folders; never throws.
  async stop() {
    await endRun(this.driver, this.run);
  }
}
