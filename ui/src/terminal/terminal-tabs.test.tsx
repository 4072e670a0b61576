// @vitest-environment jsdom
import { MantineProvider } from "@mantine/core";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { theme } from "@/app/theme";
import { TerminalTabs, type HostedSftpPanelProps, type TerminalTabsProps } from "@/terminal";
import { fakeBackend, savedSession, type Answer } from "@/test/fake-backend";
import { FakeTermView } from "@/test/fake-term-view";
import { deferred } from "@/test/render";

const platform = vi.hoisted(() => ({ invoke: (..._: unknown[]): Promise<unknown> => Promise.reject("unset") }));
vi.mock("@/platform", () => ({ invoke: (...args: unknown[]) => platform.invoke(...args) }));
vi.mock("@/terminal/term-view", async () => ({ TermView: (await import("@/test/fake-term-view")).FakeTermView }));

const web = savedSession(3, "web");
const shell = savedSession(8, "shell", "local");

const page = (ui: ReactElement) => (
  <MantineProvider theme={theme} defaultColorScheme="dark">
    {ui}
  </MantineProvider>
);

function renderTabs(props: Partial<TerminalTabsProps>, answers: Record<string, Answer> = {}) {
  const backend = fakeBackend({
    read_ssh_output: () => "",
    read_local_output: () => "",
    resize_ssh_pty: () => null,
    resize_local_pty: () => null,
    send_ssh_command: () => null,
    send_local_command: () => null,
    "plugin:opener|open_url": () => null,
    ...answers,
  });
  platform.invoke = backend.invoke as typeof platform.invoke;
  const hosted: HostedSftpPanelProps[] = [];
  let current: TerminalTabsProps = {
    activeTerminal: null,
    sshConnections: {},
    sessions: [web, shell],
    sftpStates: {},
    onTabChange: vi.fn(),
    onTabClose: vi.fn(),
    onSftpToggle: vi.fn(),
    renderSftpPanel: (panel) => {
      hosted.push(panel);
      return <div data-testid="sftp-panel" />;
    },
    ...props,
  };
  const view = render(page(<TerminalTabs {...current} />));
  const update = (more: Partial<TerminalTabsProps>) => {
    current = { ...current, ...more };
    view.rerender(page(<TerminalTabs {...current} />));
  };
  return { backend, props: current, hosted, update, unmount: view.unmount };
}

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

// The document's fullscreen state as the browser keeps it; `refuse` makes the next request fail.
function fakeFullscreen() {
  const state = { shown: null as Element | null, refuse: null as unknown };
  Object.defineProperty(document, "fullscreenElement", { configurable: true, get: () => state.shown });
  HTMLElement.prototype.requestFullscreen = async function (this: HTMLElement) {
    if (state.refuse !== null) throw state.refuse;
    state.shown = this;
  };
  document.exitFullscreen = async () => {
    state.shown = null;
  };
  // Browsers differ in which of the two events they send for one change, and some send both.
  const change = (events: readonly string[] = ["fullscreenchange"]) =>
    act(() => {
      for (const name of events) document.dispatchEvent(new Event(name));
    });
  return { state, change };
}
// The browser's ResizeObserver: `resize` reports a new size of the observed element.
function fakeResizeObserver() {
  const observers: { callback: ResizeObserverCallback; targets: Set<Element> }[] = [];
  vi.stubGlobal(
    "ResizeObserver",
    class {
      private readonly entry: (typeof observers)[number];
      constructor(callback: ResizeObserverCallback) {
        this.entry = { callback, targets: new Set() };
        observers.push(this.entry);
      }
      observe(target: Element) {
        this.entry.targets.add(target);
      }
      unobserve(target: Element) {
        this.entry.targets.delete(target);
      }
      disconnect() {
        this.entry.targets.clear();
      }
    },
  );
  const resize = (target: Element | null | undefined) =>
    act(() => {
      for (const { callback, targets } of observers) {
        if (target && targets.has(target)) callback([{ target } as ResizeObserverEntry], {} as ResizeObserver);
      }
    });
  return { resize };
}
const press = (label: string) => act(async () => void fireEvent.click(screen.getByLabelText(label)));
const logged = (line: string) => vi.mocked(console.error).mock.calls.filter(([first]) => first === line).length;
const views = () => FakeTermView.created;
const tabNames = () => screen.queryAllByRole("tab").map((tab) => tab.textContent);

beforeEach(() => {
  vi.useFakeTimers();
  FakeTermView.created = [];
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("output polling", () => {
  // One SSH tab whose reads wait until the test answers them, in order.
  const pollOneTab = () => {
    const answers: ReturnType<typeof deferred<string>>[] = [];
    const { backend } = renderTabs(
      { sshConnections: { "0": 3 }, activeTerminal: "0" },
      {
        read_ssh_output: () => {
          const answer = deferred<string>();
          answers.push(answer);
          return answer.promise;
        },
      },
    );
    return { answers, backend };
  };

  it("asks again 50 ms after an answer and 100 ms after a failure, never two calls at once", async () => {
    const { answers, backend } = pollOneTab();
    const reads = () => backend.called("read_ssh_output").length;
    expect(backend.called("read_ssh_output")).toEqual([{ connectionId: "0" }]);
    await advance(1000);
    expect(reads()).toBe(1);
    await act(async () => answers[0]?.resolve("hello"));
    expect(views()[0]?.written).toEqual(["hello"]);
    await advance(49);
    expect(reads()).toBe(1);
    await advance(1);
    expect(reads()).toBe(2);
    await act(async () => answers[1]?.reject("Session ended"));
    expect(console.error).toHaveBeenCalledWith("Failed to read output:", "Session ended");
    await advance(99);
    expect(reads()).toBe(2);
    await advance(1);
    expect(reads()).toBe(3);
    await act(async () => answers[2]?.resolve(""));
    expect(views()[0]?.written).toEqual(["hello"]);
  });

  it("asks again only once the view has parsed the last answer, however long that takes", async () => {
    const { answers, backend } = pollOneTab();
    const view = views()[0] as FakeTermView;
    view.holdParsing = true;
    const reads = () => backend.called("read_ssh_output").length;
    await act(async () => answers[0]?.resolve("a flood"));
    await advance(5000);
    expect(reads()).toBe(1);
    await act(async () => view.unparsed.shift()?.());
    expect(reads()).toBe(2);
    // Parsed before the usual pause is over: the pause still holds.
    await act(async () => answers[1]?.resolve("more"));
    await act(async () => view.unparsed.shift()?.());
    await advance(49);
    expect(reads()).toBe(2);
    await advance(1);
    expect(reads()).toBe(3);
    expect(view.written).toEqual(["a flood", "more"]);
  });

  it("a closed tab's view is released, its late answer dropped, and nothing more is asked for it", async () => {
    const pending = new Map<string, ReturnType<typeof deferred<string>>>();
    const read: Answer = ({ connectionId }) => {
      const answer = deferred<string>();
      pending.set(String(connectionId), answer);
      return answer.promise;
    };
    const { backend, update, unmount } = renderTabs(
      { sshConnections: { "0": 3, local_0: 8 }, activeTerminal: "0" },
      { read_ssh_output: read, read_local_output: read },
    );
    const [ssh, local] = views();
    update({ sshConnections: { local_0: 8 }, activeTerminal: "local_0" });
    expect(ssh?.disposed).toBe(true);
    expect(local?.disposed).toBe(false);
    await act(async () => pending.get("0")?.resolve("late"));
    await advance(2000);
    expect(ssh?.written).toEqual([]);
    expect(backend.called("read_ssh_output")).toHaveLength(1);
    expect(backend.called("resize_ssh_pty")).toEqual([]);

    unmount();
    expect(local?.disposed).toBe(true);
    await act(async () => pending.get("local_0")?.resolve("late"));
    await advance(2000);
    expect(local?.written).toEqual([]);
    expect(backend.called("read_local_output")).toHaveLength(1);
  });
});

describe("terminal commands", () => {
  it.each([
    { id: "4", send: "send_ssh_command", read: "read_ssh_output", resize: "resize_ssh_pty" },
    { id: "local_2", send: "send_local_command", read: "read_local_output", resize: "resize_local_pty" },
  ])("tab $id uses $send, $read and $resize", async ({ id, send, read, resize }) => {
    const { backend } = renderTabs(
      { sshConnections: { [id]: 3 }, activeTerminal: id },
      { [send]: () => new Promise(() => {}) },
    );
    // Each piece of input goes at once, without waiting for the one before.
    views()[0]?.input("l");
    views()[0]?.input("s");
    expect(backend.called(send)).toEqual([
      { connectionId: id, command: "l" },
      { connectionId: id, command: "s" },
    ]);
    expect(backend.called(read)).toEqual([{ connectionId: id }]);
    await advance(300);
    expect(backend.called(resize)).toEqual([{ connectionId: id, cols: 120, rows: 40 }]);
  });

  it.each([
    { failing: "send_ssh_command", line: "Failed to send data:" },
    { failing: "resize_ssh_pty", line: "Failed to resize PTY:" },
  ])("a failed $failing is written to the console as $line", async ({ failing, line }) => {
    renderTabs(
      { sshConnections: { "4": 3 }, activeTerminal: "4" },
      { [failing]: () => Promise.reject("Connection not found") },
    );
    views()[0]?.input("x");
    await advance(300);
    expect(console.error).toHaveBeenCalledWith(line, "Connection not found");
  });

  it("a view that cannot be fitted sends no size and says so in the console", async () => {
    const { backend } = renderTabs({ sshConnections: { "4": 3 }, activeTerminal: "4" });
    const view = views()[0] as FakeTermView;
    view.fitError = new Error("no renderer");
    await advance(300);
    expect(console.error).toHaveBeenCalledWith("Failed to fit terminal:", view.fitError);
    expect(backend.called("resize_ssh_pty")).toEqual([]);
  });

  it("a link in the output goes to the opener", async () => {
    const { backend } = renderTabs({ sshConnections: { "4": 3 }, activeTerminal: "4" });
    views()[0]?.onLink("https://example.org/docs");
    expect(backend.called("plugin:opener|open_url")).toEqual([{ url: "https://example.org/docs" }]);
  });
});

describe("fitting", () => {
  it("sizes only the selected tab, 300 ms after it is selected", async () => {
    const { backend, update } = renderTabs({ sshConnections: { "4": 3, "5": 3 }, activeTerminal: "5" });
    await advance(299);
    expect(backend.called("resize_ssh_pty")).toEqual([]);
    await advance(1);
    expect(backend.called("resize_ssh_pty")).toEqual([{ connectionId: "5", cols: 120, rows: 40 }]);
    update({ activeTerminal: "4" });
    await advance(300);
    expect(backend.called("resize_ssh_pty").map((call) => call.connectionId)).toEqual(["5", "4"]);
  });

  it("sends the new size 50 ms after the selected tab's pane has rested at a new size, whatever changed it", async () => {
    const panes = fakeResizeObserver();
    const { backend, update } = renderTabs({ sshConnections: { "4": 3, "5": 3 }, activeTerminal: "4" });
    await advance(1000);
    const [shown, hidden] = views() as FakeTermView[];
    const sent = () => backend.called("resize_ssh_pty").slice(1);
    // A hidden tab's pane shrinks to nothing: it is sized when it is selected, not before.
    if (hidden) hidden.size = { cols: 1, rows: 1 };
    panes.resize(hidden?.element.parentElement);
    await advance(1000);
    expect(sent()).toEqual([]);
    // The sidebar goes, and the strip's second row: a few sizes in a row, sent once they rest.
    if (shown) shown.size = { cols: 150, rows: 42 };
    panes.resize(shown?.element.parentElement);
    await advance(30);
    panes.resize(shown?.element.parentElement);
    await advance(49);
    expect(sent()).toEqual([]);
    await advance(1);
    expect(sent()).toEqual([{ connectionId: "4", cols: 150, rows: 42 }]);
    // The split built anew for SFTP gives the view a new container, watched in its turn.
    const old = shown?.element.parentElement;
    update({ sftpStates: { "4": 1 } });
    await advance(1000);
    expect(shown?.element.parentElement).not.toBe(old);
    const before = sent().length;
    if (shown) shown.size = { cols: 100, rows: 42 };
    panes.resize(shown?.element.parentElement);
    await advance(50);
    expect(sent().slice(before)).toEqual([{ connectionId: "4", cols: 100, rows: 42 }]);
  });

  it("sends the new size 100 ms after the window is resized", async () => {
    const { backend } = renderTabs({ sshConnections: { "4": 3 }, activeTerminal: "4" });
    await advance(1000);
    const view = views()[0] as FakeTermView;
    view.size = { cols: 90, rows: 20 };
    act(() => void window.dispatchEvent(new Event("resize")));
    await advance(99);
    expect(backend.called("resize_ssh_pty")).toHaveLength(1);
    await advance(1);
    expect(backend.called("resize_ssh_pty")[1]).toEqual({ connectionId: "4", cols: 90, rows: 20 });
  });

  it.each([
    { events: ["fullscreenchange"] },
    { events: ["webkitfullscreenchange"] },
    { events: ["fullscreenchange", "webkitfullscreenchange"] },
  ])(
    "with $events, fullscreen hosts the SFTP panel's dialogs in the tab's panel; leaving gives back the size from before, six times over 2 s",
    async ({ events }) => {
      const { backend, hosted } = renderTabs({
        sshConnections: { "4": 3 },
        activeTerminal: "4",
        sftpStates: { "4": 1 },
      });
      await advance(1000);
      const { state, change } = fakeFullscreen();
      const view = views()[0] as FakeTermView;
      await press("Plein écran");
      await change(events);
      const shown = state.shown;
      expect(shown).not.toBeNull();
      expect(shown?.classList.contains("fullscreen-mode")).toBe(true);
      expect(hosted.at(-1)).toEqual({
        sftpId: 1,
        fullscreenContainer: shown,
        isActive: true,
        focusTerminal: expect.any(Function),
      });
      view.size = { cols: 200, rows: 60 };
      await advance(1000);
      const sized = backend.called("resize_ssh_pty").length;
      await press("Quitter le plein écran");
      await change(events);
      await advance(2500);
      expect(hosted.at(-1)?.fullscreenContainer).toBeNull();
      expect(view.resized).toEqual(Array(6).fill({ cols: 120, rows: 40 }));
      const after = backend.called("resize_ssh_pty").slice(sized);
      expect(after.filter((call) => call.cols === 120 && call.rows === 40)).toHaveLength(6);
    },
  );
});

describe("fullscreen toolbar", () => {
  it("entering and leaving fullscreen twice keeps one of each button in the toolbar", async () => {
    renderTabs({ sshConnections: { "4": 3 }, activeTerminal: "4" });
    const { change } = fakeFullscreen();
    const count = (label: string) => screen.queryAllByLabelText(label).length;
    for (let round = 0; round < 2; round++) {
      await press("Plein écran");
      await change();
      expect([count("Quitter le plein écran"), count("Plein écran"), count("Ouvrir SFTP")]).toEqual([1, 0, 1]);
      await press("Quitter le plein écran");
      await change();
      expect([count("Quitter le plein écran"), count("Plein écran"), count("Ouvrir SFTP")]).toEqual([0, 1, 1]);
    }
  });
});

describe("fullscreen failures", () => {
  // An SSH tab that has had its first size, with the browser's fullscreen in place.
  async function sizedTab() {
    const { backend } = renderTabs({ sshConnections: { "4": 3 }, activeTerminal: "4" });
    await advance(1000);
    return { backend, view: views()[0] as FakeTermView, change: fakeFullscreen().change };
  }

  it("a refused request is logged and leaves the tab as it was", async () => {
    renderTabs({ sshConnections: { "4": 3 }, activeTerminal: "4" });
    const { state } = fakeFullscreen();
    state.refuse = "not allowed";
    await press("Plein écran");
    expect(console.error).toHaveBeenCalledWith("Failed to toggle fullscreen:", "not allowed");
    expect(screen.getByLabelText("Plein écran")).toBeTruthy();
    expect(document.querySelector(".fullscreen-mode")).toBeNull();
  });

  it("once entered, the tab is fitted at 100, 300, 600 and 1,000 ms, each failure logged", async () => {
    const { backend, view, change } = await sizedTab();
    await press("Plein écran");
    view.fitError = new Error("no renderer");
    await change();
    const line = "Failed to fit terminal on fullscreen enter:";
    for (const [ms, count] of [
      [99, 0],
      [1, 1],
      [200, 2],
      [300, 3],
      [399, 3],
      [1, 4],
      [2000, 4],
    ] as const) {
      await advance(ms);
      expect(logged(line)).toBe(count);
    }
    expect(backend.called("resize_ssh_pty")).toHaveLength(1);
  });

  it("a size that cannot be restored after fullscreen is logged and not sent", async () => {
    const { backend, view, change } = await sizedTab();
    await press("Plein écran");
    await change();
    view.size = { cols: 200, rows: 60 };
    await advance(1000);
    view.resizeError = new Error("disposed renderer");
    await press("Quitter le plein écran");
    await change();
    await advance(2500);
    expect(logged("Failed to restore terminal dimensions:")).toBe(6);
    expect(backend.called("resize_ssh_pty").filter((call) => call.cols === 120)).toHaveLength(1);
  });
});

describe("keyboard", () => {
  it("the tab opened or selected takes the keyboard, but not from a dialog, and its SFTP panel hands it back", async () => {
    const { update, hosted } = renderTabs({ sshConnections: { "4": 3 }, activeTerminal: "4", sftpStates: { "5": 2 } });
    const [first] = views() as FakeTermView[];
    expect(first?.focuses).toBe(1);
    update({ sshConnections: { "4": 3, "5": 3 }, activeTerminal: "5" });
    const second = views()[1] as FakeTermView;
    expect([first?.focuses, second.focuses]).toEqual([1, 1]);
    update({ activeTerminal: "4" });
    expect([first?.focuses, second.focuses]).toEqual([2, 1]);
    // A dialog of tab 5's panel has closed; the focus is still on its button.
    const dialog = document.createElement("section");
    dialog.setAttribute("role", "dialog");
    dialog.append(document.createElement("button"));
    document.body.append(dialog);
    dialog.querySelector("button")?.focus();
    hosted.at(-1)?.focusTerminal();
    expect([first?.focuses, second.focuses]).toEqual([2, 2]);
    // A tab that opens while a dialog has the keyboard leaves it there.
    update({ sshConnections: { "4": 3, "5": 3, "6": 3 }, activeTerminal: "6" });
    expect(views()[2]?.focuses).toBe(0);
    dialog.remove();
  });
});

describe("tab strip", () => {
  it("names each tab after its saved session, or by the session id once that has gone", () => {
    renderTabs({ sshConnections: { "4": 3, "5": 9, local_0: 8 }, activeTerminal: "4" });
    expect(tabNames()).toEqual(["web", "Session 9", "shell"]);
  });

  it('shows "Aucune connexion active" with no connection and no tab strip', () => {
    renderTabs({});
    expect(screen.getByText("Aucune connexion active")).toBeTruthy();
    expect(tabNames()).toEqual([]);
  });

  it("a new tab comes at the end and a click on the close mark closes without selecting", () => {
    const { props, update } = renderTabs({ sshConnections: { local_0: 8 }, activeTerminal: "local_0" });
    update({ sshConnections: { "7": 3, local_0: 8 }, activeTerminal: "7" });
    expect(tabNames()).toEqual(["shell", "web"]);
    const tab = screen.getAllByRole("tab")[0] as HTMLElement;
    fireEvent.click(within(tab).getByLabelText("Fermer"));
    expect(props.onTabClose).toHaveBeenCalledWith("local_0");
    expect(props.onTabChange).not.toHaveBeenCalled();
    fireEvent.click(tab);
    expect(props.onTabChange).toHaveBeenCalledWith("local_0");
  });
});

describe("SFTP part", () => {
  it.each([
    { case: "a local shell", id: "local_0", sftpId: undefined, open: false, close: false },
    { case: "an SSH tab without SFTP", id: "4", sftpId: null, open: true, close: false },
    { case: "an SSH tab with SFTP id 0", id: "4", sftpId: 0, open: false, close: true },
  ])("$case: open button $open, close button $close", ({ id, sftpId, open, close }) => {
    const sftpStates = sftpId === undefined ? {} : { [id]: sftpId };
    const { props, hosted } = renderTabs({ sshConnections: { [id]: 3 }, activeTerminal: id, sftpStates });
    expect(screen.queryByLabelText("Ouvrir SFTP") !== null).toBe(open);
    expect(screen.queryByLabelText("Fermer SFTP") !== null).toBe(close);
    expect(screen.queryByText("SFTP") !== null).toBe(close);
    if (open) fireEvent.click(screen.getByLabelText("Ouvrir SFTP"));
    if (close) fireEvent.click(screen.getByLabelText("Fermer SFTP"));
    expect(props.onSftpToggle).toHaveBeenCalledTimes(open || close ? 1 : 0);
    if (open) expect(props.onSftpToggle).toHaveBeenCalledWith(3, true);
    if (close) {
      expect(props.onSftpToggle).toHaveBeenCalledWith(3, false);
      expect(hosted.at(-1)).toEqual({
        sftpId: 0,
        fullscreenContainer: null,
        isActive: true,
        focusTerminal: expect.any(Function),
      });
    }
  });

  it("tells the hosted panel whether its tab is the one displayed", () => {
    const { hosted, update } = renderTabs({
      sshConnections: { "4": 3, "5": 3 },
      activeTerminal: "4",
      sftpStates: { "5": 2 },
    });
    expect(hosted.at(-1)).toEqual({
      sftpId: 2,
      fullscreenContainer: null,
      isActive: false,
      focusTerminal: expect.any(Function),
    });
    update({ activeTerminal: "5" });
    expect(hosted.at(-1)).toEqual({
      sftpId: 2,
      fullscreenContainer: null,
      isActive: true,
      focusTerminal: expect.any(Function),
    });
  });

  it("keeps the terminal view when the split is built anew", () => {
    const { update } = renderTabs({ sshConnections: { "4": 3 }, activeTerminal: "4" });
    const view = views()[0] as FakeTermView;
    update({ sftpStates: { "4": 1 } });
    update({ sftpStates: { "4": null } });
    expect(views()).toHaveLength(1);
    expect(view.disposed).toBe(false);
    expect(view.element.isConnected).toBe(true);
  });
});
