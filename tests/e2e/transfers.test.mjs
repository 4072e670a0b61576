// Uploads and downloads through the SFTP panel: picked files and folders, a cancel, a drop on the
// window and a download to a chosen path, each checked over SSH or on the local disk.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, statSync, truncateSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { shownText } from "./lib/layout.mjs";
import { SftpFixture } from "./lib/sftp-fixture.mjs";
import { PAGE_TIMEOUT } from "./lib/tavro.mjs";

// An upload keeps up to 64 WRITE requests of 32 KiB in flight: what the server may still take
// after the upload has seen a cancel.
const PIPELINE_BYTES = 64 * 32 * 1024;

// The bytes a card's "(48.00 MB / 1.00 GB)" shows as done, or null. Also run in the page.
function shownBytes(text) {
  const m = /\(([\d.]+) (B|KB|MB|GB) \//.exec(text ?? "");
  return m ? Math.round(Number(m[1]) * 1024 ** ["B", "KB", "MB", "GB"].indexOf(m[2])) : null;
}

// Two decimals of megabytes: a figure read back may be off by half of the last one.
const READ_SLACK = 0.005 * 1024 * 1024;

describe("transfers", () => {
  const fixture = new SftpFixture();
  let sshd;
  let remote;
  let app;
  let panel;
  let work;
  let local;

  before(async () => {
    ({ sshd, remote, app, panel, work, local } = await fixture.start("transfers", { logSftp: true, local: true }));
    await panel.open("web");
    await panel.enter(work);
  });

  after(() => fixture.end());

  async function waitFor(what, check, timeout = 30000) {
    await app.driver.wait(check, timeout, what);
  }

  it("uploads a picked file into the current directory, with its progress, then lists it", async () => {
    const picked = join(local, "picked.bin");
    const bytes = randomBytes(3 * 1024 * 1024 + 123);
    writeFileSync(picked, bytes);
    await app.listen("upload-progress");
    await panel.recordTransfers();
    app.setDialogs([{ dialog: "open", answer: [picked] }]);
    // Until the back end takes the upload up, its card waits. Held, so that the card is drawn
    // before the first progress, which may otherwise come before the page's next frame.
    const release = await app.holdCalls("sftp_upload_file");
    try {
      await panel.uploadMenu("Fichiers");
      await waitFor("no pending card", async () =>
        (await panel.cards()).some((card) => card.status === "pending" && card.text.startsWith("picked.bin") && card.text.includes("En attente...")),
      );
    } finally {
      await release();
    }
    await panel.row(`${work}/picked.bin`, 30000);
    assert.equal(await panel.details(`${work}/picked.bin`).then((text) => text.split(" • ")[0]), "3.00 MB");
    assert.deepEqual(await remote.read(`${work}/picked.bin`), bytes);

    const seen = (await panel.seen()).filter((entry) => entry.kind === "card" && entry.text.startsWith("picked.bin"));
    const id = seen[0].id;
    assert.match(id, /^transfer-\d+$/);
    const progress = (await app.events()).filter((event) => event.payload.transferId === id).map((event) => event.payload.uploaded);
    assert.ok(progress.length > 1, "no progress events");
    assert.deepEqual([...progress].sort((a, b) => a - b), progress);
    assert.equal(progress.at(-1), bytes.length);
    // Completed transfers leave the section; nothing else is unfinished, so it has closed.
    assert.deepEqual(await panel.cards(), []);
  });

  it("a card shows a name that fits whole, and one that does not cut in its middle by an ellipsis", async () => {
    const folder = join(local, "names");
    const long = "compte-rendu-de-la-reunion-trimestrielle-du-service-2026-03.pdf";
    const names = ["big300.bin", "src/f1.c", "src/lib/l3.h", long];
    for (const name of names) {
      mkdirSync(dirname(join(folder, name)), { recursive: true });
      writeFileSync(join(folder, name), "x");
    }
    // Held, the folder's files wait with their cards drawn.
    const release = await app.holdCalls("sftp_upload_file");
    try {
      app.setDialogs([{ dialog: "open", answer: [folder] }]);
      await panel.uploadMenu("Dossiers");
      await waitFor("the folder's cards did not show", async () => (await panel.cards()).length === names.length, PAGE_TIMEOUT);
      for (const name of names) {
        const shown = await app.driver.executeScript(
          `const name = [...document.querySelectorAll("[data-transfer-id] p[title]")].find((p) => p.title === arguments[0]);
           name?.closest("[data-transfer-id]").scrollIntoView({ block: "nearest" });
           return name ?? null;`,
          name,
        );
        assert.ok(shown, `no card for ${name}`);
        const text = await shownText(app.driver, shown);
        assert.deepEqual(text.gaps, [], `${name} is drawn with a gap: ${JSON.stringify(text.shown)}`);
        if (name !== long) {
          assert.equal(text.shown, name);
          continue;
        }
        const [start, end, more] = text.shown.split("…");
        assert.ok(end !== undefined && more === undefined, `${name} is not cut by one ellipsis: ${JSON.stringify(text.shown)}`);
        assert.ok(start.length >= 4 && name.startsWith(start), `the start of ${name} is not shown: ${JSON.stringify(text.shown)}`);
        assert.ok(end.endsWith(".pdf") && name.endsWith(end), `the end of ${name} is not shown: ${JSON.stringify(text.shown)}`);
      }
    } finally {
      await release();
    }
    await waitFor("the folder upload did not end", async () => (await panel.cards()).length === 0, 60000);
  });

  it("cancels a large upload where its card stood, marks it Annulé and leaves no remote file", async (t) => {
    const big = join(local, "big.iso");
    writeFileSync(big, "");
    truncateSync(big, 1024 * 1024 * 1024);
    app.setDialogs([{ dialog: "open", answer: [big] }]);
    await app.recordCalls();
    // What the card showed and when, every progress batch the page got, and the figure at the
    // click, on the page's clock, from before the upload starts.
    await app.driver.executeScript(
      `const shownBytes = ${shownBytes.toString()};
       const figure = () => {
         const card = [...document.querySelectorAll("[data-transfer-id]")].find((c) => c.textContent.startsWith("big.iso"));
         return shownBytes(card?.textContent);
       };
       const seen = (window.__E2E_CANCEL__ = { shown: [], batches: [], click: null });
       new MutationObserver(() => {
         const bytes = figure();
         if (bytes !== null && seen.shown.at(-1)?.bytes !== bytes) seen.shown.push({ t: performance.now(), bytes });
       }).observe(document.body, { subtree: true, childList: true, characterData: true });
       document.addEventListener("click", (event) => {
         if (seen.click === null && event.target instanceof Element && event.target.closest("[title='Annuler le transfert']")) {
           seen.click = { t: performance.now(), bytes: figure() };
         }
       }, { capture: true });
       const sink = window.__TAVRO_E2E_SINK__ ?? (() => {});
       window.__TAVRO_E2E_SINK__ = (batch) => {
         sink(batch);
         const figures = new Map();
         for (const { event, payload } of batch) {
           if (event === "upload-progress") figures.set(payload.transferId, Math.max(figures.get(payload.transferId) ?? 0, payload.uploaded));
         }
         for (const [id, bytes] of figures) seen.batches.push({ t: performance.now(), id, bytes });
       };`,
    );
    await panel.uploadMenu("Fichiers");
    await waitFor("the upload did not become active", async () =>
      (await panel.cards()).some((card) => card.text.startsWith("big.iso") && card.status === "active"),
    );
    // The virtual list places the card from an estimate, then from its measure, and the driver's
    // click lands where the button was when the click was asked: click once the card has its
    // running form and its button stood still from one frame to the next.
    await waitFor("the cancel button did not settle", () =>
      app.driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const button = () => document.querySelector("[data-transfer-status='active'] [title='Annuler le transfert']");
        const place = () => { const r = button()?.getBoundingClientRect(); return r ? r.x + "," + r.y : null; };
        const first = place();
        const grown = !!button()?.closest("[data-transfer-id]")?.querySelector(".mantine-Progress-root");
        requestAnimationFrame(() => requestAnimationFrame(() => done(grown && first !== null && place() === first)));`),
    );
    // The pointer's events as the page gets them, and where the button was then.
    await app.driver.executeScript(`
      window.__E2E_POINTER__ = [];
      for (const type of ["pointermove", "pointerdown", "mousedown", "pointerup", "mouseup", "click"]) {
        document.addEventListener(type, (event) => {
          if (type === "pointermove" && window.__E2E_POINTER__.some((e) => e.type === "pointermove")) return;
          const target = event.target instanceof Element ? event.target : null;
          const button = document.querySelector("[title='Annuler le transfert']")?.getBoundingClientRect();
          window.__E2E_POINTER__.push({
            type, x: event.clientX, y: event.clientY, t: Math.round(performance.now()),
            target: target ? target.tagName + (target.getAttribute("title") ? "[" + target.getAttribute("title") + "]" : "") + "." + String(target.className).slice(0, 40) : null,
            button: button ? [button.x, button.y, button.width, button.height].map(Math.round) : null,
          });
        }, { capture: true });
      }`);
    const cancel = await app.driver.findElement({ css: "[data-transfer-status='active'] [title='Annuler le transfert']" });
    await cancel.click();
    try {
      await waitFor("the upload was not marked cancelled", async () =>
        (await panel.cards()).some((card) => card.text.startsWith("big.iso") && card.status === "cancelled" && card.text.includes("Annulé")),
      );
    } catch (err) {
      // What the page asked and was told, the cards and the remote file: which side lost the cancel.
      const calls = (await app.calls()).filter((call) => call.cmd === "sftp_upload_file" || call.cmd === "cancel_sftp_upload");
      const size = (await remote.run(`stat -c %s '${work}/big.iso' 2>&1`)).stdout.toString().trim();
      err.message += `\ncalls: ${JSON.stringify(calls.map(({ cmd, answered, ok }) => ({ cmd, answered, ok })))}`;
      err.message += `\ncards: ${JSON.stringify(await panel.cards())}\nremote big.iso: ${size}`;
      err.message += `\npointer: ${JSON.stringify(await app.driver.executeScript("return window.__E2E_POINTER__"))}`;
      throw err;
    }
    await waitFor("the partly written remote file is still there", async () => !(await remote.exists(`${work}/big.iso`)));

    // The card showed at the click what the page had been given (a batch may still be on its way
    // to the screen), and the page is given, in the end, the figure where the upload took the
    // cancel: it reports nothing after that, and the server holds at most the requests then under
    // way beyond it (how promptly the cancel takes hold is the back end's tests' to bound). How
    // far the upload goes while the cancel is on its way, and how far the progress lags the
    // cancel's answer, depend on the machine's load, so they are measured, not bounded.
    const closed = new RegExp(`close "${work}/big\\.iso" bytes read \\d+ written (\\d+)`);
    let written = null;
    await waitFor("the server logged no close of big.iso", () => {
      written = closed.exec(readFileSync(sshd.sftpLog, "utf8"))?.[1] ?? null;
      return written !== null;
    });
    written = Number(written);
    const id = (await panel.cards()).find((entry) => entry.text.startsWith("big.iso")).id;
    let seen = null;
    let batches = [];
    let last = 0;
    const reached = await waitFor("", async () => {
      seen = await app.driver.executeScript("return window.__E2E_CANCEL__");
      batches = seen.batches.filter((batch) => batch.id === id);
      last = Math.max(0, ...batches.map((batch) => batch.bytes));
      return written - last <= PIPELINE_BYTES;
    }).then(
      () => true,
      () => false,
    );
    assert.ok(seen.click !== null && seen.click.bytes !== null, `no figure at the click: ${JSON.stringify(seen.click)}`);
    const figures = [0, ...batches.map((batch) => batch.bytes)];
    const step = Math.max(...figures.slice(1).map((bytes, i) => bytes - figures[i]));
    const cancelAnswered = Math.max(...(await app.calls("cancel_sftp_upload")).map(({ answeredAt }) => answeredAt ?? Infinity));
    const figureBy = (t) => Math.max(0, ...batches.filter((batch) => batch.t <= t).map((batch) => batch.bytes));
    const given = batches.filter((batch) => batch.t <= seen.click.t).map((batch) => batch.bytes);
    // Diagnostics only: the figure the page had when the cancel's answer came.
    const taken = figureBy(cancelAnswered);
    const timeline = {
      click: seen.click,
      lastShownBefore: seen.shown.filter((entry) => entry.t <= seen.click.t).at(-1),
      batchesBefore: batches.filter((batch) => batch.t <= seen.click.t).slice(-2),
      batchesAfter: batches.filter((batch) => batch.t > seen.click.t),
      cancel: (await app.calls("cancel_sftp_upload")).map(({ at, answeredAt }) => ({ at, answeredAt })),
      taken,
      last,
      step,
      written,
    };
    t.diagnostic(`cancel: ${JSON.stringify(timeline)}`);
    assert.ok(
      seen.click.bytes >= (given.at(-2) ?? 0) - READ_SLACK,
      `the card showed ${seen.click.bytes} bytes at the click, the page had been given ${given.at(-1)}: ${JSON.stringify(timeline)}`,
    );
    assert.ok(
      reached,
      `the server took ${written - last} bytes past the last figure the page was given (requests under way at most ${PIPELINE_BYTES}): ${JSON.stringify(timeline)}`,
    );
    const card = (await panel.cards()).find((entry) => entry.id === id);
    assert.equal(shownBytes(card?.text), seen.click.bytes, `the cancelled card: ${card?.text}`);
    await panel.refresh();
    await panel.rowGone(`${work}/big.iso`);
  });

  it("uploads a folder with a sub-folder file by file under the folder's header", async () => {
    const site = join(local, "site");
    mkdirSync(join(site, "css"), { recursive: true });
    writeFileSync(join(site, "a.txt"), "alpha\n");
    writeFileSync(join(site, "css", "main.css"), "body {}\n");
    // A file large enough that the section is still open while it goes.
    writeFileSync(join(site, "css", "big.bin"), "");
    truncateSync(join(site, "css", "big.bin"), 256 * 1024 * 1024);
    await panel.recordTransfers();
    app.setDialogs([{ dialog: "open", answer: [site] }]);
    await panel.uploadMenu("Dossiers");
    // The files go in the order the local folder lists them, which the file system chooses: wait
    // until every one of them has its full size.
    const sizes = { "a.txt": 6, "css/main.css": 8, "css/big.bin": 256 * 1024 * 1024 };
    const expected = Object.entries(sizes).map(([name, size]) => `${name} ${size}`).join("\n");
    await waitFor(
      "the folder upload did not end",
      async () => {
        const listed = await remote.run(`cd '${work}/site' && stat -c '%n %s' ${Object.keys(sizes).join(" ")}`);
        return listed.code === 0 && listed.stdout.toString().trim() === expected;
      },
      120000,
    );
    assert.equal((await remote.read(`${work}/site/a.txt`)).toString(), "alpha\n");
    assert.equal((await remote.read(`${work}/site/css/main.css`)).toString(), "body {}\n");
    const headers = (await panel.seen()).filter((entry) => entry.kind === "group" && entry.name === "site").map((entry) => entry.text);
    assert.ok(headers.length > 0, "no group header was shown");
    for (const header of headers) assert.match(header, /^📁 site\([0-3]\/3\)$/);
    // Cards name their files by the path inside the folder. The big file's card stands for as long
    // as it goes; a file of a few bytes may be done before the page has drawn its card at all.
    const names = [...new Set((await panel.seen()).filter((entry) => entry.kind === "card").map((entry) => entry.text.split(/\(|En attente|Annulé|Erreur|\d+%/)[0]))];
    assert.ok(names.includes("css/big.bin"), `no card for css/big.bin: ${names.join(", ")}`);
    // Besides the earlier cancelled upload, which stays.
    for (const name of names) assert.ok([...Object.keys(sizes), "big.iso"].includes(name), `a card for ${name}`);
    await panel.row(`${work}/site`, 30000);
  });

  it("uploads a file dropped on the window into the current directory", async () => {
    const dropped = join(local, "dropped.txt");
    writeFileSync(dropped, "dropped on the window\n");
    await panel.enter(`${work}/site`);
    await app.drop([dropped]);
    await panel.row(`${work}/site/dropped.txt`, 30000);
    assert.equal((await remote.read(`${work}/site/dropped.txt`)).toString(), "dropped on the window\n");
  });

  it("downloads a file to the path chosen in the save dialog, byte for byte", async () => {
    const bytes = randomBytes(200 * 1024 + 7);
    await remote.write(`${work}/site/payload.bin`, bytes);
    await panel.refresh();
    const target = join(local, "downloaded.bin");
    app.setDialogs([{ dialog: "save", answer: target }]);
    await panel.rowMenu(`${work}/site/payload.bin`, "Télécharger");
    await waitFor("the download did not arrive", async () => existsSync(target) && statSync(target).size === bytes.length);
    assert.deepEqual(readFileSync(target), bytes);
    const asked = app.log().filter((line) => line.kind === "dialog" && line.dialog === "save");
    assert.equal(asked.at(-1)?.details?.defaultPath, "payload.bin");
  });
});
