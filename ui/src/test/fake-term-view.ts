import type { TerminalSize } from "@/terminal/api";

// Stands in for the xterm view (vi.mock("@/terminal/term-view")): records what the tabs give it.
export class FakeTermView {
  static created: FakeTermView[] = [];
  readonly element = document.createElement("div");
  readonly written: string[] = [];
  readonly resized: TerminalSize[] = [];
  input: (data: string) => void = () => {};
  size: TerminalSize | null = { cols: 120, rows: 40 };
  fitError: unknown = null;
  resizeError: unknown = null;
  fits = 0;
  // Times the view was given the keyboard.
  focuses = 0;
  disposed = false;

  constructor(readonly onLink: (url: string) => void) {
    FakeTermView.created.push(this);
  }

  onInput(handler: (data: string) => void): void {
    this.input = handler;
  }
  open(container: HTMLElement): void {
    container.append(this.element);
  }
  focus(allowed: () => boolean = () => true): void {
    if (allowed()) this.focuses += 1;
  }
  cancelFocus(): void {}
  // Parsed at once unless `holdParsing`: then each write's callback waits in `unparsed`.
  holdParsing = false;
  readonly unparsed: (() => void)[] = [];
  write(text: string, parsed?: () => void): void {
    this.written.push(text);
    if (!parsed) return;
    if (this.holdParsing) this.unparsed.push(parsed);
    else parsed();
  }
  fit(): TerminalSize | null {
    if (this.fitError !== null) throw this.fitError;
    this.fits += 1;
    return this.size;
  }
  proposeSize(): TerminalSize | null {
    return this.size;
  }
  resize(size: TerminalSize): void {
    if (this.resizeError !== null) throw this.resizeError;
    this.resized.push(size);
  }
  dispose(): void {
    this.disposed = true;
    this.element.remove();
  }
}
