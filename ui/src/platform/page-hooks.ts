import { send } from "@/platform/transport";

const OPENED_OUTSIDE = new Set(["http:", "https:", "mailto:", "tel:"]);

// A link meant for a new window goes to the desktop's own handler instead of
// the web view, and only for these schemes.
export function externalLinkOf(event: MouseEvent): string | null {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return null;
  const target = event.target;
  if (!(target instanceof Element)) return null;
  const link = target.closest("a[href]");
  if (!(link instanceof HTMLAnchorElement)) return null;
  if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return null;
  let scheme: string;
  try {
    scheme = new URL(link.href).protocol;
  } catch {
    return null;
  }
  return OPENED_OUTSIDE.has(scheme) ? link.href : null;
}

function onClick(event: MouseEvent): void {
  const url = externalLinkOf(event);
  if (url === null) return;
  event.preventDefault();
  send("plugin:opener|open_url", { url }).catch((err: unknown) => console.error(err));
}

let installed = false;

// window.confirm stays WebKit's own synchronous dialog: an asynchronous
// stand-in would read as true before the user answered.
export function installPageHooks(): void {
  if (installed) return;
  installed = true;
  window.alert = (message?: unknown) => {
    // Not awaited; the access table refuses it, so an alert shows nothing.
    send("plugin:dialog|message", { message: String(message ?? "") }).catch(() => {});
  };
  window.addEventListener("click", onClick);
}
