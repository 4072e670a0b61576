import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import type { TerminalSize } from "@/terminal/api";
import { linkTarget, webLinkPattern } from "@/terminal/link-target";

const FONT = '"JetBrains Mono", Menlo, Monaco, "Courier New", monospace';

// One terminal view: the xterm Terminal with its fit and web-links add-ons, in an element of its
// own that the tab's container hosts (and that can move to a new container when the tab's split is
// rebuilt). Nothing else touches xterm.js, so the page's tests stand this class in.
export class TermView {
  readonly element: HTMLDivElement;
  private readonly terminal: Terminal;
  private readonly fitAddon = new FitAddon();
  // Where the link under the pointer goes: a hyperlink's text may show another address.
  private readonly linkTip: HTMLDivElement;
  private opened = false;
  private disposed = false;
  // Asked for before the terminal was open: given to it as soon as it opens, if still allowed then.
  private focusOnOpen: (() => boolean) | null = null;
  // A middle button went down in the view: the paste WebKit makes of it brings the primary selection.
  private primaryPaste = false;

  constructor(onLink: (url: string) => void) {
    this.element = document.createElement("div");
    this.element.className = "terminal-view";
    this.linkTip = document.createElement("div");
    this.linkTip.className = "terminal-link-target";
    this.linkTip.hidden = true;
    this.element.append(this.linkTip);
    const follow = (url: string) => {
      const target = linkTarget(url);
      if (target !== null) onLink(target);
    };
    const links = {
      hover: (event: MouseEvent, url: string) => this.showLinkTarget(event, url),
      leave: () => {
        this.linkTip.hidden = true;
      },
    };
    this.terminal = new Terminal({
      cursorBlink: true,
      fontSize: 14,
      fontFamily: FONT,
      scrollback: 10000,
      // xterm.js draws its own scroll bar, as wide as this (14 px otherwise); the ruler itself stays empty.
      overviewRuler: { width: 8 },
      theme: {
        background: "#1e1e1e",
        foreground: "#d4d4d4",
        // The page's thin scroll bar, in its colours.
        scrollbarSliderBackground: "#c1c2c566",
        scrollbarSliderHoverBackground: "#c1c2c599",
        scrollbarSliderActiveBackground: "#c1c2c599",
        overviewRulerBorder: "#00000000",
      },
      // Hyperlinks that programs write (OSC 8) go the same way as printed URLs, never to a window.open.
      linkHandler: { activate: (_event, url) => follow(url), ...links },
    });
    this.terminal.loadAddon(this.fitAddon);
    this.terminal.loadAddon(
      new WebLinksAddon(
        (event, url) => {
          event.preventDefault();
          follow(url);
        },
        { urlRegex: webLinkPattern, ...links },
      ),
    );
    this.terminal.attachCustomKeyEventHandler((event) => this.ownKey(event));
    this.takePrimaryPastes();
    // The size the view shows, readable from the page (the end-to-end tests compare it with the remote's).
    this.showSize(this.terminal);
    this.terminal.onResize((size) => this.showSize(size));
  }

  onInput(handler: (data: string) => void): void {
    this.terminal.onData(handler);
  }

  // Moves the view into `container`; the first time, opens the terminal there once the bundled
  // font is ready, since xterm measures its cells when it opens.
  open(container: HTMLElement): void {
    if (this.disposed) return;
    if (this.element.parentElement !== container) container.append(this.element);
    if (this.opened) return;
    this.opened = true;
    const start = () => {
      if (this.disposed) return;
      this.terminal.open(this.element);
      const allowed = this.focusOnOpen;
      this.focusOnOpen = null;
      if (allowed?.()) this.terminal.focus();
    };
    if (typeof document.fonts?.load === "function") {
      document.fonts.load(`14px ${FONT}`).then(start, start);
    } else {
      start();
    }
  }

  // Gives the keyboard to the terminal, now or once it has opened, when `allowed` agrees at that time.
  focus(allowed: () => boolean = () => true): void {
    if (this.disposed) return;
    if (this.terminal.element === undefined) this.focusOnOpen = allowed;
    else if (allowed()) this.terminal.focus();
  }

  // Another view has been given the keyboard since this one was asked to take it.
  cancelFocus(): void {
    this.focusOnOpen = null;
  }

  // `parsed` runs once xterm.js has parsed the text into its buffer (never after dispose).
  write(text: string, parsed?: () => void): void {
    if (!this.disposed) this.terminal.write(text, parsed);
  }

  // Gives the view the size that fits its container and answers it (null when it cannot tell),
  // from one measurement, so the size sent is always the size shown.
  fit(): TerminalSize | null {
    const size = this.proposeSize();
    if (size && (size.cols !== this.terminal.cols || size.rows !== this.terminal.rows))
      this.terminal.resize(size.cols, size.rows);
    return size;
  }

  // The size that fits the container, or null when the view cannot tell (not shown, not opened).
  proposeSize(): TerminalSize | null {
    if (this.disposed) return null;
    const size = this.fitAddon.proposeDimensions();
    if (!size || !Number.isFinite(size.cols) || !Number.isFinite(size.rows)) return null;
    return { cols: size.cols, rows: size.rows };
  }

  resize({ cols, rows }: TerminalSize): void {
    if (!this.disposed) this.terminal.resize(cols, rows);
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.terminal.dispose();
    this.element.remove();
  }

  // Ctrl+Shift+C copies the selection to the clipboard, as the desktop's terminals do; it never
  // reaches the shell. The copy itself is xterm's answer to the copy event (its selection's text).
  private ownKey(event: KeyboardEvent): boolean {
    const copy = event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey && event.key.toLowerCase() === "c";
    if (!copy) return true;
    if (event.type === "keydown" && this.terminal.hasSelection()) document.execCommand("copy");
    event.preventDefault();
    return false;
  }

  // A middle click pastes the primary selection. WebKit inserts that selection into the focused text
  // area, but the paste event before it carries the clipboard, which xterm would paste instead: so
  // that event is kept from xterm, and the text WebKit is about to insert goes to the terminal.
  private takePrimaryPastes(): void {
    const view = this.element;
    view.addEventListener(
      "mousedown",
      (event) => {
        this.primaryPaste = event.button === 1;
        // WebKit pastes into whatever has the focus once the button is down.
        if (this.primaryPaste) this.terminal.focus();
      },
      true,
    );
    view.addEventListener("keydown", () => (this.primaryPaste = false), true);
    view.addEventListener(
      "paste",
      (event) => {
        if (this.primaryPaste) event.stopPropagation();
      },
      true,
    );
    view.addEventListener(
      "beforeinput",
      (event) => {
        if (!this.primaryPaste || event.inputType !== "insertFromPaste") return;
        this.primaryPaste = false;
        event.preventDefault();
        const text = event.data ?? event.dataTransfer?.getData("text/plain") ?? "";
        if (text !== "" && !this.disposed) this.terminal.paste(text);
      },
      true,
    );
  }

  // Shows the address a click goes to just under the pointer, kept inside the view.
  private showLinkTarget(event: MouseEvent, url: string): void {
    const target = linkTarget(url);
    if (target === null || this.disposed) return;
    this.linkTip.textContent = target;
    this.linkTip.hidden = false;
    const view = this.element.getBoundingClientRect();
    const left = Math.min(event.clientX - view.left, Math.max(0, view.width - this.linkTip.offsetWidth));
    const below = event.clientY - view.top + 18;
    const top =
      below + this.linkTip.offsetHeight <= view.height
        ? below
        : event.clientY - view.top - 8 - this.linkTip.offsetHeight;
    this.linkTip.style.left = `${Math.max(0, left)}px`;
    this.linkTip.style.top = `${Math.max(0, top)}px`;
  }

  private showSize({ cols, rows }: TerminalSize): void {
    this.element.dataset.cols = String(cols);
    this.element.dataset.rows = String(rows);
  }
}
