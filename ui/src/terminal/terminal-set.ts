import { openUrl, terminalIo, type TerminalIo, type TerminalSize } from "@/terminal/api";
import { TermView } from "@/terminal/term-view";

const POLL_AFTER_ANSWER_MS = 50;
const POLL_AFTER_FAILURE_MS = 100;
const FIRST_FIT_MS = 100;

interface Entry {
  view: TermView;
  io: TerminalIo;
  timers: Set<ReturnType<typeof setTimeout>>;
}

function openLink(url: string): void {
  openUrl(url).catch((err: unknown) => console.error("Failed to open link:", err));
}

// The terminal views of the open tabs, each with its output polling. A view lives from its creation
// until its id is released; an id's presence here is what keeps its polling going, so an answer
// that arrives after the release is dropped and nothing is asked for that id again.
export class TerminalSet {
  private readonly views = new Map<string, Entry>();
  private readonly containers = new Map<string, HTMLElement>();
  // A container's size follows its pane, whatever changed it (the sidebar, the tab strip's rows,
  // the split, the window), so watching it is what keeps the terminal fitted.
  private readonly observed = new Map<Element, string>();
  private resizeObserver: ResizeObserver | null = null;
  private onResize: ((connectionId: string) => void) | null = null;

  // The element that hosts a tab's view; the view moves there when the tab's layout is rebuilt.
  setContainer(connectionId: string, container: HTMLElement | null): void {
    const previous = this.containers.get(connectionId);
    if (previous && previous !== container) {
      this.observed.delete(previous);
      this.resizeObserver?.unobserve(previous);
    }
    if (container === null) {
      this.containers.delete(connectionId);
      return;
    }
    this.containers.set(connectionId, container);
    if (!this.observed.has(container)) {
      this.observed.set(container, connectionId);
      this.observer()?.observe(container);
    }
    this.views.get(connectionId)?.view.open(container);
  }

  // Called with a tab's id whenever the size of its container changes.
  onContainerResize(listener: ((connectionId: string) => void) | null): void {
    this.onResize = listener;
  }

  // Gives the keyboard to the tab's terminal. With `leaveDialogs`, not while a dialog has it: a tab
  // whose connection comes late must not take what the user is typing into a form meanwhile.
  focus(connectionId: string, { leaveDialogs = false } = {}): void {
    for (const [id, entry] of this.views) if (id !== connectionId) entry.view.cancelFocus();
    const allowed = () => !leaveDialogs || document.activeElement?.closest('[role="dialog"]') == null;
    this.views.get(connectionId)?.view.focus(allowed);
  }

  // Creates the views of the ids that have a container and no view yet, and releases those of the
  // ids that have gone.
  sync(connectionIds: readonly string[]): void {
    const wanted = new Set(connectionIds);
    for (const id of [...this.views.keys()]) if (!wanted.has(id)) this.release(id);
    for (const id of connectionIds) {
      const container = this.containers.get(id);
      if (container && !this.views.has(id)) this.create(id, container);
    }
  }

  release(connectionId: string): void {
    const entry = this.views.get(connectionId);
    if (!entry) return;
    this.views.delete(connectionId);
    for (const timer of entry.timers) clearTimeout(timer);
    entry.view.dispose();
  }

  releaseAll(): void {
    for (const id of [...this.views.keys()]) this.release(id);
  }

  // Fits the view to its container and sends the size it proposes.
  fitAndSend(connectionId: string, failure: string): void {
    const entry = this.views.get(connectionId);
    if (!entry) return;
    let size: TerminalSize | null;
    try {
      size = entry.view.fit();
    } catch (err) {
      console.error(failure, err);
      return;
    }
    if (size) entry.io.resize(size).catch((err: unknown) => console.error("Failed to resize PTY:", err));
  }

  proposeSize(connectionId: string): TerminalSize | null {
    return this.views.get(connectionId)?.view.proposeSize() ?? null;
  }

  // Gives the view a size it had before and sends it.
  restoreSize(connectionId: string, size: TerminalSize): void {
    const entry = this.views.get(connectionId);
    if (!entry) return;
    try {
      entry.view.resize(size);
    } catch (err) {
      console.error("Failed to restore terminal dimensions:", err);
      return;
    }
    entry.io.resize(size).catch((err: unknown) => console.error("Failed to resize PTY:", err));
  }

  private observer(): ResizeObserver | null {
    if (this.resizeObserver === null && typeof ResizeObserver !== "undefined") {
      this.resizeObserver = new ResizeObserver((changes) => {
        for (const change of changes) {
          const id = this.observed.get(change.target);
          if (id !== undefined) this.onResize?.(id);
        }
      });
    }
    return this.resizeObserver;
  }

  private create(connectionId: string, container: HTMLElement): void {
    const entry: Entry = { view: new TermView(openLink), io: terminalIo(connectionId), timers: new Set() };
    // Each piece of input goes at once, without waiting for the previous one's answer.
    entry.view.onInput((data) => {
      entry.io.send(data).catch((err: unknown) => console.error("Failed to send data:", err));
    });
    entry.view.open(container);
    this.views.set(connectionId, entry);
    this.later(entry, FIRST_FIT_MS, () => {
      try {
        entry.view.fit();
      } catch (err) {
        console.error("Failed to fit terminal:", err);
      }
    });
    this.poll(connectionId, entry);
  }

  private current(connectionId: string, entry: Entry): boolean {
    return this.views.get(connectionId) === entry;
  }

  private later(entry: Entry, ms: number, run: () => void): void {
    const timer = setTimeout(() => {
      entry.timers.delete(timer);
      run();
    }, ms);
    entry.timers.add(timer);
  }

  // One output call at a time: the next is asked only once the previous one has answered and
  // xterm.js has parsed what it brought. xterm.js queues writes without bound and keeps every
  // chunk until its queue runs dry, so a flood read faster than it parses would pile up in the web
  // process; held here, it waits in the back end's bounded buffer and the SSH window holds the
  // server back.
  private poll(connectionId: string, entry: Entry): void {
    if (!this.current(connectionId, entry)) return;
    const next = () => this.poll(connectionId, entry);
    entry.io.read().then(
      (text) => {
        if (!this.current(connectionId, entry)) return;
        let waits = text === "" ? 1 : 2;
        const ready = () => {
          if (--waits === 0) next();
        };
        if (text !== "") entry.view.write(text, ready);
        this.later(entry, POLL_AFTER_ANSWER_MS, ready);
      },
      (err: unknown) => {
        if (!this.current(connectionId, entry)) return;
        console.error("Failed to read output:", err);
        this.later(entry, POLL_AFTER_FAILURE_MS, next);
      },
    );
  }
}
