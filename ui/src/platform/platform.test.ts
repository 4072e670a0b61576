// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, listen, openDialog, saveDialog } from "@/platform";
import { deliver } from "@/platform/events";
import { externalLinkOf, installPageHooks } from "@/platform/page-hooks";
import { readEnvelope } from "@/platform/transport";

// The WebKit handler as the native side answers it: one envelope text per message.
const posted: { cmd: string; args: Record<string, unknown> }[] = [];
let answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

beforeEach(() => {
  posted.length = 0;
  answer = () => Promise.resolve(JSON.stringify({ ok: true, value: null }));
  window.webkit = {
    messageHandlers: {
      tavro: {
        postMessage: (text: string) => {
          const message = JSON.parse(text) as { cmd: string; args: Record<string, unknown> };
          posted.push(message);
          return answer(message.cmd, message.args);
        },
      },
    },
  };
});

afterEach(() => {
  delete window.webkit;
});

const ok = (value: unknown) => Promise.resolve(JSON.stringify({ ok: true, value }));
const fail = (error: string) => Promise.resolve(JSON.stringify({ ok: false, error }));

describe("invoke", () => {
  it("sends the command and its arguments as one JSON message", async () => {
    answer = () => ok("local_0");
    await expect(invoke("connect_local")).resolves.toBe("local_0");
    await invoke("connect_ssh", { sessionId: 3 });
    expect(posted).toEqual([
      { cmd: "connect_local", args: {} },
      { cmd: "connect_ssh", args: { sessionId: 3 } },
    ]);
  });

  it("rejects with the failure text itself, not an Error", async () => {
    answer = () => fail("Mot de passe incorrect");
    const failure: unknown = await invoke("login", { username: "a", password: "b" }).catch((err: unknown) => err);
    expect(failure).toBe("Mot de passe incorrect");
  });

  it.each([
    { reply: '{"ok":true,"value":[1,2]}', expected: { ok: true, value: [1, 2] } },
    { reply: '{"ok":true,"value":null}', expected: { ok: true, value: null } },
    { reply: '{"ok":true}', expected: { ok: true, value: null } },
    { reply: '{"ok":false,"error":"Session not found"}', expected: { ok: false, error: "Session not found" } },
    { reply: '{"ok":false,"error":42}', expected: { ok: false, error: "invalid reply from the back end" } },
    { reply: "not json", expected: { ok: false, error: "invalid reply from the back end" } },
    { reply: "[]", expected: { ok: false, error: "invalid reply from the back end" } },
  ])("reads the envelope $reply", ({ reply, expected }) => {
    expect(readEnvelope(reply)).toEqual(expected);
  });

  it("rejects with a text when WebKit itself fails the message", async () => {
    answer = () => Promise.reject(new Error("handler gone"));
    await expect(invoke("logout")).rejects.toBe("handler gone");
  });

  it("rejects when the page runs without the native handler", async () => {
    delete window.webkit;
    await expect(invoke("logout")).rejects.toEqual(expect.any(String));
  });
});

describe("the page channel", () => {
  // The extension's function: it takes the message and answers later, once, through `reply`.
  const through: string[] = [];
  let accepts = true;
  let reply: (message: string) => string = () => JSON.stringify({ ok: true, value: null });

  beforeEach(() => {
    through.length = 0;
    accepts = true;
    window.__TAVRO_CHANNEL__ = (message, answer) => {
      if (!accepts) return false;
      through.push(message);
      queueMicrotask(() => answer(reply(message)));
      return true;
    };
  });

  afterEach(() => {
    delete window.__TAVRO_CHANNEL__;
  });

  it("carries the calls when the extension gives one, with the same answers and failure texts", async () => {
    reply = (message) =>
      (JSON.parse(message) as { cmd: string }).cmd === "login"
        ? JSON.stringify({ ok: false, error: "Mot de passe incorrect" })
        : JSON.stringify({ ok: true, value: "local_0" });
    await expect(invoke("connect_local")).resolves.toBe("local_0");
    await expect(invoke("login", { username: "a", password: "b" })).rejects.toBe("Mot de passe incorrect");
    expect(through.map((m) => JSON.parse(m) as unknown)).toEqual([
      { cmd: "connect_local", args: {} },
      { cmd: "login", args: { username: "a", password: "b" } },
    ]);
    expect(posted).toEqual([]);
  });

  it("leaves the call to the script message handler when the channel is gone", async () => {
    accepts = false;
    answer = () => ok("local_1");
    await expect(invoke("connect_local")).resolves.toBe("local_1");
    expect(posted).toEqual([{ cmd: "connect_local", args: {} }]);
  });
});

describe("events", () => {
  it("listens on the window, delivers batches by callback id and unlistens", async () => {
    let nextEventId = 10;
    answer = (cmd) => ok(cmd === "plugin:event|listen" ? nextEventId++ : null);
    const progress: unknown[] = [];
    const drops: unknown[] = [];
    const stopProgress = await listen("upload-progress", (event) => progress.push(event));
    await listen("tavro://drag-drop", (event) => drops.push(event.payload));

    const [first, second] = posted;
    expect(first).toMatchObject({
      cmd: "plugin:event|listen",
      args: { event: "upload-progress", target: { kind: "Window", label: "main" } },
    });
    const progressHandler = first?.args.handler;
    const dropHandler = second?.args.handler;
    expect(progressHandler).not.toBe(dropHandler);

    window.__TAVRO_EVENTS__?.deliver([
      { event: "upload-progress", id: 10, handler: progressHandler, payload: { uploaded: 1, total: 2 } },
      { event: "tavro://drag-drop", id: 11, handler: dropHandler, payload: { paths: ["/tmp/a"] } },
      { event: "upload-progress", id: 10, handler: progressHandler, payload: { uploaded: 2, total: 2 } },
    ]);
    expect(progress).toEqual([
      { event: "upload-progress", id: 10, payload: { uploaded: 1, total: 2 } },
      { event: "upload-progress", id: 10, payload: { uploaded: 2, total: 2 } },
    ]);
    expect(drops).toEqual([{ paths: ["/tmp/a"] }]);

    await stopProgress();
    await stopProgress();
    expect(posted.filter((message) => message.cmd === "plugin:event|unlisten")).toEqual([
      { cmd: "plugin:event|unlisten", args: { event: "upload-progress", eventId: 10 } },
    ]);
    deliver([{ event: "upload-progress", id: 10, handler: progressHandler, payload: null }]);
    expect(progress).toHaveLength(2);
  });

  it("keeps delivering the batch when one listener throws", async () => {
    answer = () => ok(1);
    const seen: string[] = [];
    vi.spyOn(console, "error").mockImplementation(() => {});
    await listen("a", () => {
      throw new Error("listener fault");
    });
    await listen("b", (event) => seen.push(event.event));
    const handlers = posted.map((message) => message.args.handler);
    deliver([
      { event: "a", id: 1, handler: handlers[0], payload: null },
      { event: "b", id: 1, handler: handlers[1], payload: null },
    ]);
    expect(seen).toEqual(["b"]);
  });

  it("passes the refusal of a listen on and keeps no handler", async () => {
    answer = () => fail("Command plugin:event|listen not allowed by ACL");
    await expect(listen("x", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
  });
});

describe("dialogs", () => {
  it.each([
    { reply: null, expected: null },
    { reply: "/home/u/a.txt", expected: "/home/u/a.txt" },
    { reply: ["/a", "/b"], expected: ["/a", "/b"] },
  ])("open answers $reply as $expected", async ({ reply, expected }) => {
    answer = () => ok(reply);
    await expect(openDialog({ multiple: true })).resolves.toEqual(expected);
    expect(posted[0]).toEqual({ cmd: "plugin:dialog|open", args: { options: { multiple: true } } });
  });

  it("save sends its options and answers the path", async () => {
    answer = () => ok("/home/u/x.tavro");
    const filters = [{ name: "Tavro Sessions", extensions: ["tavro"] }];
    await expect(saveDialog({ defaultPath: "x.tavro", filters })).resolves.toBe("/home/u/x.tavro");
    expect(posted[0]).toEqual({ cmd: "plugin:dialog|save", args: { options: { defaultPath: "x.tavro", filters } } });
  });

  it("a refused dialog rejects with the refusal text", async () => {
    answer = () => fail("Command plugin:dialog|open not allowed by ACL");
    await expect(openDialog()).rejects.toMatch("not allowed");
  });
});

describe("page hooks", () => {
  function clickOn(html: string, init: MouseEventInit = {}): MouseEvent {
    document.body.innerHTML = html;
    const target = document.querySelector("[data-click]") ?? document.body;
    const event = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init });
    target.dispatchEvent(event);
    return event;
  }

  it.each([
    { html: '<a href="https://example.org/" target="_blank" data-click>x</a>', init: {}, url: "https://example.org/" },
    { html: '<a href="http://example.org/a" data-click>x</a>', init: { ctrlKey: true }, url: "http://example.org/a" },
    { html: '<a href="mailto:a@example.org" data-click>x</a>', init: { shiftKey: true }, url: "mailto:a@example.org" },
    { html: '<a href="tel:+331" target="_blank"><b data-click>x</b></a>', init: {}, url: "tel:+331" },
    { html: '<a href="https://example.org/" data-click>x</a>', init: {}, url: null },
    { html: '<a href="https://example.org/" target="_blank" data-click>x</a>', init: { metaKey: true }, url: null },
    { html: '<a href="https://example.org/" target="_blank" data-click>x</a>', init: { altKey: true }, url: null },
    { html: '<a href="https://example.org/" target="_blank" data-click>x</a>', init: { button: 1 }, url: null },
    { html: '<a href="file:///etc/passwd" target="_blank" data-click>x</a>', init: {}, url: null },
    { html: '<a href="javascript:void(0)" target="_blank" data-click>x</a>', init: {}, url: null },
    { html: '<a target="_blank" data-click>x</a>', init: {}, url: null },
    { html: "<span data-click>x</span>", init: { ctrlKey: true }, url: null },
  ])("$html with $init goes outside as $url", ({ html, init, url }) => {
    let seen: string | null | undefined;
    const watch = (event: MouseEvent) => {
      seen = externalLinkOf(event);
      event.preventDefault(); // jsdom cannot navigate
    };
    document.addEventListener("click", watch, { once: true });
    clickOn(html, init);
    expect(seen).toBe(url);
  });

  it("ignores a click another handler already handled", () => {
    document.body.innerHTML = '<a href="https://example.org/" target="_blank">x</a>';
    const link = document.querySelector("a");
    link?.addEventListener("click", (event) => event.preventDefault());
    let seen: string | null | undefined;
    document.addEventListener("click", (event) => (seen = externalLinkOf(event)), { once: true });
    link?.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    expect(seen).toBeNull();
  });

  it("opens outside links through the opener and sends alerts without waiting", async () => {
    installPageHooks();
    const event = clickOn('<a href="https://example.org/" target="_blank" data-click>x</a>');
    expect(event.defaultPrevented).toBe(true);
    answer = () => fail("Command plugin:dialog|message not allowed by ACL");
    expect(window.alert("bonjour")).toBeUndefined();
    await Promise.resolve();
    expect(posted).toEqual([
      { cmd: "plugin:opener|open_url", args: { url: "https://example.org/" } },
      { cmd: "plugin:dialog|message", args: { message: "bonjour" } },
    ]);
  });
});
