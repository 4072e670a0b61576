// The one place that knows how the page reaches the native side: WebKit's
// script message handler "tavro", answered with one JSON envelope text.

interface ReplyingHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyingHandler | undefined> };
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

export function send(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.tavro;
  if (!handler) return Promise.reject("the back end is not reachable from this page");
  let pending: Promise<unknown>;
  try {
    pending = handler.postMessage(JSON.stringify({ cmd, args }));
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
