// The SFTP panel on folders of real size: a local folder of 2,000 small files uploaded through the
// panel, and a remote folder of 20,000 entries listed, scrolled to its end and acted on from a
// row's menu, while the terminal of the same tab goes on answering. The bounds are generous
// correctness bounds, not speed figures (those are in bench/).

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { SftpFixture } from "./lib/sftp-fixture.mjs";
import { By, onEachCall, PAGE_TIMEOUT } from "./lib/tavro.mjs";
import { typeInto, waitForScreen } from "./lib/terminal.mjs";

const FILES = 2000;
const ENTRIES = 20000;
const name = (n) => `entry-${String(n).padStart(5, "0")}`;

describe("large folders", () => {
  const fixture = new SftpFixture();
  let remote;
  let app;
  let panel;
  let work;
  let local;
  let localDigest;

  before(async () => {
    ({ remote, app, panel, work, local } = await fixture.start("large", { local: true }));
    // Two folders, which are listed first, and 20,000 empty files.
    await remote.must(
      `mkdir -p '${work}/big/dir-a' '${work}/big/dir-b' && cd '${work}/big' && seq -f 'entry-%05g' 0 ${ENTRIES - 1} | xargs touch`,
    );
    const up = join(local, "up");
    mkdirSync(up);
    const digest = createHash("sha256");
    for (let n = 0; n < FILES; n++) {
      const text = `file ${n}\n`;
      writeFileSync(join(up, `f${String(n).padStart(4, "0")}.txt`), text);
      digest.update(text);
    }
    localDigest = digest.digest("hex");
    await panel.open("web");
    await panel.enter(work);
    await recordTerminalReads();
  });

  after(() => fixture.end());

  // Every read of the tab's terminal ("0") the page makes from now on, and every listing: when it
  // was sent and when its answer came, by the page's clock.
  function recordTerminalReads() {
    return app.driver.executeScript(`
      window.__READS__ = [];
      window.__LISTINGS__ = [];
      ${onEachCall(
        "terminal reads",
        `const watched =
           call.cmd === "read_ssh_output" && call.args.connectionId === "0" ? window.__READS__
           : call.cmd === "list_sftp_directory" ? window.__LISTINGS__
           : null;
         if (watched) {
           const timed = { sent: performance.now(), answered: null };
           watched.push(timed);
           const done = () => { timed.answered = performance.now(); };
           reply.then(done, done);
         }`,
      )}`);
  }

  // The reads since the last look. The page polls the terminal one read at a time, so a read that
  // waits on the SFTP work holds every later one back. A read sent in the first half of a listing
  // takes less than half of it, or 250 ms (one that waited for the listing took nearly all of it: 543 of
  // 686 ms when the listing held the connections' lock), and the page goes on polling: no read
  // takes, and no gap between reads lasts, a frozen page's 5 s. A plain bound of 1 s per read did
  // not hold on a busy machine: at a load of 60 on 8 cores the page's own parsing and sorting of
  // the 20,000 names held reads back 1.1 s.
  const POLLING_STALL_MS = 5000;
  // Below it a read that waited cannot be told from a busy machine's scheduling.
  const SHORT_LISTING_MS = 250;
  async function assertTerminalKeptAnswering(what) {
    const { reads, listings } = await app.driver.executeScript(`
      const seen = { reads: window.__READS__, listings: window.__LISTINGS__ };
      window.__READS__ = [];
      window.__LISTINGS__ = [];
      return seen;`);
    const answered = reads.filter((read) => read.answered !== null);
    assert.ok(answered.length > 10, `${what}: only ${answered.length} terminal reads`);
    const slowest = Math.max(...answered.map((read) => read.answered - read.sent));
    assert.ok(slowest < POLLING_STALL_MS, `${what}: a terminal read took ${slowest.toFixed(0)} ms`);
    const gaps = answered.slice(1).map((read, i) => read.sent - answered[i].answered);
    const longest = Math.max(...gaps);
    assert.ok(longest < POLLING_STALL_MS, `${what}: the terminal was not read for ${longest.toFixed(0)} ms`);
    for (const listing of listings.filter((listing) => listing.answered !== null)) {
      const took = listing.answered - listing.sent;
      const bound = Math.max(took / 2, SHORT_LISTING_MS);
      const during = answered.filter((read) => read.sent >= listing.sent && read.sent < listing.sent + took / 2);
      for (const read of during) {
        assert.ok(
          read.answered - read.sent < bound,
          `${what}: a terminal read waited ${(read.answered - read.sent).toFixed(0)} ms of a ${took.toFixed(0)} ms listing`,
        );
      }
    }
  }

  // Names of the rows drawn now, top to bottom.
  const drawnNames = () =>
    app.driver.executeScript(
      `return [...document.querySelectorAll("[data-sftp-panel] [data-entry-path]")]
         .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
         .map((row) => row.querySelector("p").textContent);`,
    );
  // Scrolls the list to its end (again at each look, since a listing that arrives meanwhile starts
  // at the top) and tells whether the row of `path` is drawn there, inside the list's view.
  const shownAtEnd = (path) =>
    app.driver.executeScript(
      `const viewport = document.querySelector("[data-sftp-panel] [data-entry-list] .mantine-ScrollArea-viewport");
       if (!viewport) return false;
       viewport.scrollTop = viewport.scrollHeight;
       const row = document.querySelector("[data-entry-path=" + CSS.escape(arguments[0]) + "]");
       if (!row) return false;
       const view = row.closest(".mantine-ScrollArea-viewport").getBoundingClientRect();
       const box = row.getBoundingClientRect();
       return box.top >= view.top - 1 && box.bottom <= view.bottom + 1;`,
      path,
    );

  it("uploads a folder of 2,000 small files one after the other, with its group counter, while the terminal answers", async () => {
    await app.driver.executeScript(`
      window.__HEADERS__ = [];
      window.__HEADER_OBSERVER__ = new MutationObserver(() => {
        const header = document.querySelector("[data-transfer-group='up']");
        const text = header ? header.textContent : null;
        if (text && window.__HEADERS__.at(-1) !== text) window.__HEADERS__.push(text);
      });
      window.__HEADER_OBSERVER__.observe(document.body, { subtree: true, childList: true, characterData: true });`);
    app.setDialogs([{ dialog: "open", answer: [join(local, "up")] }]);
    await panel.uploadMenu("Dossiers");
    await typeInto(app, "0", `echo upload-$((6*7))${Key.ENTER}`);
    await waitForScreen(app, "0", /^upload-42\s*$/m);
    await app.driver.wait(
      async () => (await remote.must(`find '${work}/up' -type f 2>/dev/null | wc -l`)).toString().trim() === String(FILES),
      240000,
      "the folder's files did not all arrive",
    );
    // After its last file the panel lists the folder it started in, and the section has closed.
    await panel.row(`${work}/up`, 60000);
    await panel.gone(By.css("[data-transfer-id]"), "transfer cards are still shown");
    const remoteDigest = (await remote.must(`cd '${work}/up' && cat f*.txt | sha256sum`)).toString().split(" ")[0];
    assert.equal(remoteDigest, localDigest);

    const headers = await app.driver.executeScript("window.__HEADER_OBSERVER__.disconnect(); return window.__HEADERS__;");
    assert.ok(headers.length > 1, `the group header was seen ${headers.length} times`);
    const counts = headers.map((text) => {
      const match = /^📁 up\((\d+)\/2000\)$/.exec(text);
      assert.ok(match, `header ${text}`);
      return Number(match[1]);
    });
    assert.deepEqual([...counts].sort((a, b) => a - b), counts, "the finished count went back");
    await assertTerminalKeptAnswering("during the upload");
  });

  it("lists 20,000 entries, draws the first rows and, scrolled to the end, the last one", async () => {
    const big = `${work}/big`;
    await app.driver.actions().doubleClick(await panel.row(big)).perform();
    await panel.waitForPath(big, 20000);
    await panel.row(`${big}/dir-a`);
    assert.deepEqual((await drawnNames()).slice(0, 4), ["dir-a", "dir-b", name(0), name(1)]);
    const drawn = (await drawnNames()).length;
    assert.ok(drawn < 100, `${drawn} rows are drawn`);

    await app.driver.wait(() => shownAtEnd(`${big}/${name(ENTRIES - 1)}`), PAGE_TIMEOUT, "the last entry is not shown at the end");
    assert.equal((await drawnNames()).at(-1), name(ENTRIES - 1));
    await assertTerminalKeptAnswering("during the listing");
  });

  it("opens the last row's menu and renames the entry, and the terminal answers meanwhile", async () => {
    const big = `${work}/big`;
    await panel.rowMenu(`${big}/${name(ENTRIES - 1)}`, "Renommer");
    assert.equal(await panel.dialogValue("Renommer"), name(ENTRIES - 1));
    await panel.fillDialog("Renommer", "zz-renamed", "Renommer");
    await panel.dialogGone("Renommer");
    await app.driver.wait(async () => remote.exists(`${big}/zz-renamed`), 20000, "the entry was not renamed");
    assert.equal(await remote.exists(`${big}/${name(ENTRIES - 1)}`), false);
    // The refreshed listing, scrolled to its end, ends with the new name.
    await app.driver.wait(() => shownAtEnd(`${big}/zz-renamed`), 20000, "the renamed entry is not shown at the end");
    await typeInto(app, "0", `echo listed-$((6*7))${Key.ENTER}`);
    await waitForScreen(app, "0", /^listed-42\s*$/m);
    await assertTerminalKeptAnswering("after the rename");
  });
});
