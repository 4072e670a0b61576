// Reading and typing into a tab's terminal view in the window, by the tab's connection id.

import assert from "node:assert/strict";
import { By, located, PAGE_TIMEOUT } from "./tavro.mjs";

// What xterm.js shows of the tab's terminal, row by row, as it drew it from its buffer.
export function screenText(app, id) {
  return app.driver.executeScript(
    `return [...document.querySelectorAll('[data-terminal="' + arguments[0] + '"] .xterm-rows > div')].map((row) => row.textContent).join("\\n")`,
    id,
  );
}

// Waits until the screen matches `pattern`; fails with what it shows.
export async function waitForScreen(app, id, pattern, timeout = 15000) {
  let text = "";
  try {
    await app.driver.wait(async () => pattern.test((text = await screenText(app, id))), timeout);
  } catch {
    assert.fail(`terminal ${id} never showed ${pattern}; it shows:\n${text}`);
  }
  return text;
}

export async function typeInto(app, id, text) {
  const input = await located(app.driver, By.css(`[data-terminal="${id}"] textarea.xterm-helper-textarea`));
  await input.sendKeys(text);
}

// The columns and rows the view shows.
export function viewSize(app, id) {
  return app.driver.executeScript(
    `const view = document.querySelector('[data-terminal="' + arguments[0] + '"] .terminal-view');
     return { cols: Number(view.dataset.cols), rows: Number(view.dataset.rows) };`,
    id,
  );
}

// Waits until the view's present size has been sent and answered (needs app.recordCalls()) by a
// call made after the first `since` recorded calls, then asks the remote shell for its size:
// `stty size` must show the same rows and columns.
export async function assertRemoteSizeMatches(app, id, since = 0) {
  const size = await viewSize(app, id);
  await app.driver.wait(
    async () =>
      (await app.calls())
        .slice(since)
        .filter((call) => call.cmd === "resize_ssh_pty")
        .some(
        (call) => call.answered && call.ok && call.args.connectionId === id && call.args.cols === size.cols && call.args.rows === size.rows,
      ),
    PAGE_TIMEOUT,
    `the size ${size.cols}x${size.rows} was not sent`,
  );
  await typeInto(app, id, "clear; stty size\r");
  await waitForScreen(app, id, new RegExp(`^${size.rows} ${size.cols}\\s*$`, "m"));
}
