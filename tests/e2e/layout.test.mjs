// The window as it is drawn at 1200 x 800 and at its smallest, 900 x 600: texts show the part that
// tells them apart, dialogs fit with their buttons in view, the SFTP toolbar shows every button,
// and a toast covers no control the user reaches for next.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { coverings, reachable, shownText, watchCoverings } from "./lib/layout.mjs";
import { Page } from "./lib/page.mjs";
import { Remote } from "./lib/remote.mjs";
import { PanelDriver } from "./lib/sftp-panel.mjs";
import { localSession, passwordSession, startSshd } from "./lib/sshd.mjs";
import { By, endAll, located, PAGE_TIMEOUT, startTavro } from "./lib/tavro.mjs";

const LONG_NAME = "rapport-trimestriel-final-2026-v12.tar.gz";
const PHOTO_NAME = "IMG_20261217_123456.jpeg";
const WEB = "serveur-web-production";
const LOCAL = "terminal-local-du-poste";

describe("layout", () => {
  let sshd;
  let remote;
  let app;
  let page;
  let panel;
  let big;
  let local;

  before(async () => {
    sshd = await startSshd();
    remote = new Remote(sshd);
    const home = await remote.home();
    // A path longer than the panel, as a project folder's often is.
    big = `${home}/e2e-layout-${randomBytes(6).toString("hex")}-projets-clients/walk-ux2404/big`;
    await remote.must(
      `mkdir -p '${big}/sous-dossier' && printf 'un\\ndeux\\n' > '${big}/notes.txt' && head -c 1047552 /dev/zero > '${big}/image-disque.bin'`,
    );
    local = mkdtempSync(join(tmpdir(), "tavro-e2e-layout-"));
    mkdirSync(join(local, "envoi"));
    writeFileSync(join(local, "envoi", LONG_NAME), Buffer.alloc(2048, 1));
    writeFileSync(join(local, "envoi", PHOTO_NAME), Buffer.alloc(3072, 2));
    app = await startTavro();
    page = new Page(app);
    await app.logInWithSessions([passwordSession(sshd, WEB), localSession(LOCAL)]);
    await page.createFolder("Développement");
    panel = new PanelDriver(app);
    await panel.open(WEB);
    // Three tabs, so the last one's close mark stands towards the window's right; the first one,
    // with the SFTP panel, shown.
    // Two double-clicks at one spot count as clicks three and four, which open nothing: the second
    // lands 40 px beside the first.
    for (const [opened, x] of [
      [2, -20],
      [3, 20],
    ]) {
      await app.driver.actions().move({ origin: await app.findByText(LOCAL, "aside//*"), x, y: 0 }).doubleClick().perform();
      await app.driver.wait(async () => (await app.driver.findElements(By.css("[role=tab][data-connection-id]"))).length === opened, PAGE_TIMEOUT, "no new tab");
    }
    await (await element("[role=tab][data-connection-id='0']")).click();
    await element("[data-sftp-panel]");
    for (const step of ["", "/walk-ux2404", "/walk-ux2404/big"]) await panel.enter(big.slice(0, big.lastIndexOf("/walk-ux2404")) + step);
  });

  after(() =>
    endAll(
      () => app?.stop(),
      () => remote && big && remote.run(`rm -rf '${big.slice(0, big.lastIndexOf("/walk-ux2404"))}'`),
      () => remote?.close(),
      () => sshd?.stop(),
      () => local && rmSync(local, { recursive: true, force: true }),
    ),
  );

  const element = (css) => located(app.driver, By.css(css));
  const sftpPanel = () => element("[data-sftp-panel]");

  async function resize(width, height) {
    await app.driver.manage().window().setRect({ width, height });
    await app.driver.wait(
      async () => JSON.stringify(await app.driver.executeScript("return [innerWidth, innerHeight]")) === JSON.stringify([width, height]),
      PAGE_TIMEOUT,
      `the page did not become ${width} x ${height}`,
    );
  }

  it("a transfer card keeps the name's first characters and its extension, the whole name on hover, and its figures", async () => {
    // Held, the folder's files stay waiting with their sizes known: the cards stand still to be measured.
    const release = await app.holdCalls("sftp_upload_file");
    try {
      app.setDialogs([{ dialog: "open", answer: [join(local, "envoi")] }]);
      await panel.uploadMenu("Dossiers");
      await app.driver.wait(async () => (await panel.cards()).length === 2, PAGE_TIMEOUT, "the folder's cards did not show");
      for (const [name, size] of [
        [LONG_NAME, "2.00 KB"],
        [PHOTO_NAME, "3.00 KB"],
      ]) {
        const card = await app.driver.executeScript(
          // By the whole name it gives on hover: the name it shows may be cut.
          "return [...document.querySelectorAll('[data-transfer-id]')].find((card) => card.querySelector('p[title]')?.title === arguments[0])",
          name,
        );
        const text = await shownText(app.driver, await card.findElement(By.css("p")));
        assert.equal(text.title, name, "the whole name is not given on hover");
        assert.ok(text.shown.startsWith(name.slice(0, 4)), `the name's start is not shown: ${JSON.stringify(text.shown)}`);
        const extension = name.slice(name.indexOf("."));
        assert.ok(text.shown.endsWith(extension), `the name's extension is not shown: ${JSON.stringify(text.shown)}`);
        const figures = `(0 B / ${size})`;
        const all = await shownText(app.driver, card);
        assert.ok(all.shown.includes(figures), `the figures are not shown whole: ${JSON.stringify(all.shown)}`);
        assert.equal(await reachable(app.driver, await card.findElement(By.css("[title='Annuler le transfert']")), card), "");
      }
    } finally {
      await release();
    }
    await app.driver.wait(async () => (await panel.cards()).length === 0, 60000, "the folder upload did not end");
  });

  for (const [width, height] of [
    [1200, 800],
    [900, 600],
  ]) {
    describe(`at ${width} x ${height}`, () => {
      before(async () => {
        await resize(width, height);
        await page.dismissToasts();
      });

      it("the SFTP path is cut at its start: the current folder's name shows, the whole path on hover", async () => {
        const path = await element("[data-sftp-panel] [data-current-path]");
        // Where the path's text runs, against the box that clips it.
        const { text, box, title } = await app.driver.executeScript(
          `const path = arguments[0];
           let box = path;
           while (getComputedStyle(box).overflowX === "visible") box = box.parentElement;
           const range = document.createRange();
           range.selectNodeContents(path);
           const t = range.getBoundingClientRect();
           const b = box.getBoundingClientRect();
           return { text: [t.left, t.right], box: [b.left, b.right], title: path.closest("[title]")?.getAttribute("title") ?? null };`,
          path,
        );
        assert.equal(title, big);
        assert.ok(text[1] - text[0] > box[1] - box[0], `the path fits whole (${text} in ${box}): the test needs a longer one`);
        assert.ok(text[1] <= box[1] + 1.5, `the path's end, the current folder's name, is cut: ${text} in ${box}`);
        assert.ok(text[0] < box[0], `the path's start is not what gives way: ${text} in ${box}`);
      });

      it("the SFTP toolbar shows every button whole, inside the panel", async () => {
        const pane = await sftpPanel();
        const labels = [
          "Dossier parent",
          "Afficher les fichiers cachés",
          "Retour au répertoire home",
          "Actualiser",
          "Upload",
          "Nouveau fichier",
          "Nouveau dossier",
        ];
        for (const label of labels) {
          const button = await pane.findElement(By.css(`[aria-label='${label}'], [title='${label}']`));
          assert.equal(await reachable(app.driver, button, pane), "", label);
        }
      });

      it("a row's details keep the whole size and date, beside the row's menu", async () => {
        const pane = await sftpPanel();
        const rows = await pane.findElements(By.css("[data-entry-path]"));
        assert.ok(rows.length >= 3);
        for (const row of rows) {
          const path = await row.getAttribute("data-entry-path");
          const details = (await row.findElements(By.css("p")))[1];
          const text = await shownText(app.driver, details);
          // On one line or two: every character of them is seen.
          assert.equal(text.shown.replace(/\s/g, ""), text.full.replace(/\s/g, ""), `the details of ${path} are cut`);
          assert.equal(await reachable(app.driver, await row.findElement(By.css("[aria-label='Actions']")), pane), "", path);
        }
      });

      it("the tree shows Développement whole", async () => {
        const name = await located(app.driver, By.xpath("//aside//*[@data-folder-header]//p[normalize-space(.)='Développement']"));
        const text = await shownText(app.driver, name);
        assert.equal(text.shown, "Développement");
        const [scroll, client] = await app.driver.executeScript("return [arguments[0].scrollWidth, arguments[0].clientWidth]", name);
        assert.ok(scroll <= client, `the name needs ${scroll} px and has ${client}`);
      });

      it("the editor fills its dialog's body, above the buttons", async () => {
        await panel.rowMenu(`${big}/notes.txt`, "Éditer");
        const dialog = await panel.dialog("Éditer: notes.txt");
        const boxes = await app.driver.executeScript(
          `const dialog = arguments[0];
           const box = (el) => { const r = el.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, height: r.height }; };
           const save = [...dialog.querySelectorAll("button")].find((b) => b.textContent === "Sauvegarder");
           return { body: box(dialog.querySelector(".mantine-Modal-body")), editor: box(dialog.querySelector(".cm-editor")), buttons: box(save.parentElement) };`,
          dialog,
        );
        await panel.cancelDialog("Éditer: notes.txt");
        const near = (a, b) => Math.abs(a - b) <= 1;
        assert.ok(near(boxes.editor.top, boxes.body.top), JSON.stringify(boxes));
        assert.ok(near(boxes.editor.bottom, boxes.buttons.top), `the editor ends above the buttons: ${JSON.stringify(boxes)}`);
        assert.ok(near(boxes.buttons.bottom, boxes.body.bottom), JSON.stringify(boxes));
      });

      it("the session form stays inside the window with its buttons in view, and its fields scroll", async () => {
        await page.press("Session", "//aside");
        await page.waitModal("Nouvelle session");
        await page.fillSessionForm({ auth: "Clé privée" });
        // A real key is long: the field grows with its lines.
        await page.fill("-----BEGIN OPENSSH PRIVATE KEY-----\n...", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + "AAAA\n".repeat(38));
        const dialog = await located(app.driver, By.xpath(`${page.modal("Nouvelle session")}`));
        try {
          await checkForm(dialog);
        } finally {
          // By its close mark, which the page brings into view: the buttons may be out of reach.
          await app.driver.executeScript("arguments[0].querySelector('.mantine-Modal-close').click()", dialog);
          await page.waitModalGone("Nouvelle session");
        }
      });

      async function checkForm(dialog) {
        for (const label of ["Annuler", "Créer la session"]) {
          const button = await dialog.findElement(By.xpath(`.//button[normalize-space(.)='${label}']`));
          assert.equal(await reachable(app.driver, button), "", label);
        }
        assert.equal(await reachable(app.driver, await dialog.findElement(By.css(".mantine-Modal-close"))), "", "the close mark");
        // The last field is reached by scrolling the fields, the buttons staying where they are.
        const description = await page.input("Serveur de production principal");
        await app.driver.executeScript("arguments[0].scrollIntoView({ block: 'nearest' })", description);
        assert.equal(await reachable(app.driver, description), "");
        assert.equal(await reachable(app.driver, await dialog.findElement(By.xpath(".//button[normalize-space(.)='Créer la session']"))), "");
      }

      it("a toast covers neither the tabs' last close mark, the header's buttons nor a dialog's close mark and buttons", async () => {
        // Checks the controls `selectors` names at the moment the toast saying `text` appears.
        const shownWith = async (text, selectors, act) => {
          await watchCoverings(app.driver, selectors);
          await act();
          await app.notifications.next(text);
          const found = (await coverings(app.driver)).filter((entry) => entry.text.includes(text));
          assert.equal(found.length, 1, `the toast ${text} was not checked`);
          for (const [control, cover] of Object.entries(found[0].controls)) assert.equal(cover, "", `${control}, with the toast ${text} shown`);
        };
        // With the tabs shown: a file deleted from the panel.
        await remote.must(`printf x > '${big}/jetable.txt'`);
        await panel.refresh();
        await shownWith(
          '"jetable.txt" supprimé',
          {
            "the last tab's close mark": "[role=tab] [aria-label=Fermer]",
            "the settings button": "[aria-label=Paramètres]",
            "the SFTP panel's new-folder button": "[data-sftp-panel] [aria-label='Nouveau dossier']",
            "the closing of the SFTP part": "[aria-label='Fermer SFTP']",
          },
          () => panel.rowMenu(`${big}/jetable.txt`, "Supprimer"),
        );
        const dialog = {
          "the dialog's close mark": "section[role=dialog] .mantine-Modal-close",
          "the dialog's last button": "section[role=dialog] .mantine-Modal-body button",
        };
        // In an SFTP dialog that stays open: a name already taken.
        await panel.toolbar("Nouveau fichier");
        await shownWith("Impossible de créer le fichier", dialog, () => panel.fillDialog("Nouveau fichier", "notes.txt", "Créer"));
        await panel.cancelDialog("Nouveau fichier");
        // In the settings dialog: a name too short.
        await page.clickOn("//button[@aria-label='Paramètres']", "no settings button");
        await page.waitModal("Paramètres du compte");
        await page.fill("Entrez votre nouveau nom d'utilisateur", "ab");
        await shownWith("Le nom d'utilisateur doit contenir au moins 3 caractères", dialog, () =>
          page.press("Modifier", page.modal("Paramètres du compte")),
        );
        await page.clickOn(`${page.modal("Paramètres du compte")}//button[contains(@class,'mantine-Modal-close')]`, "no close mark");
        await page.waitModalGone("Paramètres du compte");
      });
    });
  }

  it("the window keeps at least 900 x 600, the size the layout holds at", async () => {
    await app.driver.manage().window().setRect({ width: 760, height: 480 });
    const window = app.windowInfo();
    assert.deepEqual([window.width, window.height], [900, 600]);
    assert.deepEqual(await app.driver.executeScript("return [innerWidth, innerHeight]"), [900, 600]);
  });
});
