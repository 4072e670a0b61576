// The one place that knows how the page reaches the native side: the page channel that the
// program's extension in WebKit's web process gives the page (a socket straight to the program,
// the cheap way for the terminals' 20 polls a second), or else WebKit's script message handler
// "tavro". Either answers with one JSON envelope text.

interface ReplyingHandler {
  postMessage(message: string): Promise<unknown>;
}

// Takes the message and calls `reply` once with the answer; false when the channel is gone.
type PageChannel = (message: string, reply: (answer: string) => void) => boolean;

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyingHandler | undefined> };
    __TAVRO_CHANNEL__?: PageChannel;
    __TAVRO_WINDOW_LABEL__?: string;
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

// Reads the envelope {"ok":true,"value":...} or {"ok":false,"error":"..."}.
// A failure is passed on as its own text, never wrapped.
export function readEnvelope(reply: unknown): { ok: true; value: unknown } | { ok: false; error: string } {
  let parsed: unknown;
  try {
    parsed = typeof reply === "string" ? JSON.parse(reply) : reply;
  } catch {
    return { ok: false, error: "invalid reply from the back end" };
  }
  if (isObject(parsed)) {
    if (parsed.ok === true) return { ok: true, value: parsed.value ?? null };
    if (parsed.ok === false && typeof parsed.error === "string") return { ok: false, error: parsed.error };
  }
  return { ok: false, error: "invalid reply from the back end" };
}

// Looked up at each call: the end-to-end tests wrap it to watch the calls.
function throughChannel(message: string): Promise<unknown> | null {
  const channel = window.__TAVRO_CHANNEL__;
  if (typeof channel !== "function") return null;
  let resolve: (answer: string) => void = () => undefined;
  const answered = new Promise<string>((settle) => {
    resolve = settle;
  });
  return channel(message, resolve) ? answered : null;
}

export function send(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const message = JSON.stringify({ cmd, args });
  let pending: Promise<unknown>;
  try {
    const viaChannel = throughChannel(message);
    if (viaChannel) {
      pending = viaChannel;
    } else {
      const handler = window.webkit?.messageHandlers?.tavro;
      if (!handler) return Promise.reject("the back end is not reachable from this page");
      pending = handler.postMessage(message);
    }
  } catch (err) {
    return Promise.reject(String(err));
  }
  return pending.then(
    (reply) => {
      const envelope = readEnvelope(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    },
    (err: unknown) => {
      throw err instanceof Error ? err.message : String(err);
    },
  );
}

export function windowLabel(): string {
  return window.__TAVRO_WINDOW_LABEL__ ?? "main";
}
