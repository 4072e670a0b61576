import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import type { TerminalSize } from "@/terminal/api";

const FONT = '"JetBrains Mono", Menlo, Monaco, "Courier New", monospace';

// One terminal view: the xterm Terminal with its fit and web-links add-ons, in an element of its
// own that the tab's container hosts (and that can move to a new container when the tab's split is
// rebuilt). Nothing else touches xterm.js, so the page's tests stand this class in.
export class TermView {
  readonly element: HTMLDivElement;
  private readonly terminal: Terminal;
  private readonly fitAddon = new FitAddon();
  private opened = false;
  private disposed = false;

  constructor(onLink: (url: string) => void) {
    this.element = document.createElement("div");
    this.element.className = "terminal-view";
    this.terminal = new Terminal({
      cursorBlink: true,
      fontSize: 14,
      fontFamily: FONT,
      scrollback: 10000,
      theme: {
        background: "#1e1e1e",
        foreground: "#d4d4d4",
        // xterm.js draws its own scroll bar: the page's thin one in its colours.
        scrollbarSliderBackground: "#c1c2c566",
        scrollbarSliderHoverBackground: "#c1c2c599",
        scrollbarSliderActiveBackground: "#c1c2c599",
      },
      // Hyperlinks that programs write (OSC 8) go the same way as printed URLs, never to a window.open.
      linkHandler: { activate: (_event, url) => onLink(url) },
    });
    this.terminal.loadAddon(this.fitAddon);
    this.terminal.loadAddon(
      new WebLinksAddon((event, url) => {
        event.preventDefault();
        onLink(url);
      }),
    );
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
      if (!this.disposed) this.terminal.open(this.element);
    };
    if (typeof document.fonts?.load === "function") {
      document.fonts.load(`14px ${FONT}`).then(start, start);
    } else {
      start();
    }
  }

  write(text: string): void {
    if (!this.disposed) this.terminal.write(text);
  }

  // Gives the view the size that fits its container and answers it (null when it cannot tell),
  // from one measurement, so the size sent is always the size shown.
  fit(): TerminalSize | null {
    const size = this.proposeSize();
    if (size && (size.cols !== this.terminal.cols || size.rows !== this.terminal.rows)) this.terminal.resize(size.cols, size.rows);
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

  private showSize({ cols, rows }: TerminalSize): void {
    this.element.dataset.cols = String(cols);
    this.element.dataset.rows = String(rows);
  }
}
