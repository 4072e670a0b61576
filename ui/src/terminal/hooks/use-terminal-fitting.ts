import { useCallback, useEffect, useRef, useState } from "react";
import type { TerminalSize } from "@/terminal/api";
import type { TerminalSet } from "@/terminal/terminal-set";

const AFTER_SELECTION_MS = 300;
const AFTER_WINDOW_RESIZE_MS = 100;
const AFTER_LAYOUT_CHANGE_MS = 50;
const AFTER_PANE_RESIZE_MS = 50;
const AFTER_FULLSCREEN_ENTER_MS = [100, 300, 600, 1000];
const AFTER_FULLSCREEN_LEAVE_MS = [100, 300, 600, 1000, 1500, 2000];
const FORGET_SAVED_SIZE_MS = 2500;

interface FullscreenDocument extends Document {
  webkitFullscreenElement?: Element | null;
  webkitExitFullscreen?: () => Promise<void> | void;
}
interface FullscreenElement extends HTMLElement {
  webkitRequestFullscreen?: () => Promise<void> | void;
}

function fullscreenElement(): Element | null {
  const doc = document as FullscreenDocument;
  return doc.fullscreenElement ?? doc.webkitFullscreenElement ?? null;
}

async function leaveFullscreen(): Promise<void> {
  const doc = document as FullscreenDocument;
  if (doc.exitFullscreen) await doc.exitFullscreen();
  else await doc.webkitExitFullscreen?.();
}

async function enterFullscreen(element: FullscreenElement): Promise<void> {
  if (element.requestFullscreen) await element.requestFullscreen();
  else await element.webkitRequestFullscreen?.();
}

// When the selected tab's terminal is fitted to its container and its size sent, and fullscreen
// with the size from before it restored afterwards. Only the selected tab is ever fitted.
export function useTerminalFitting(terminals: TerminalSet, activeTerminal: string | null, sftpStates: unknown) {
  const [fullscreen, setFullscreen] = useState(false);
  const active = useRef(activeTerminal);
  active.current = activeTerminal;
  const panels = useRef(new Map<string, HTMLElement>());
  const savedSize = useRef<TerminalSize | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const layoutTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const later = useCallback((ms: number, run: () => void) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      run();
    }, ms);
    timers.current.add(timer);
  }, []);

  const fitSelected = useCallback(
    (failure: string) => {
      const id = active.current;
      if (id !== null) terminals.fitAndSend(id, failure);
    },
    [terminals],
  );

  useEffect(() => {
    const timer = setTimeout(() => fitSelected("Failed to fit terminal:"), AFTER_SELECTION_MS);
    return () => clearTimeout(timer);
  }, [activeTerminal, sftpStates, fullscreen, fitSelected]);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      clearTimeout(timer);
      timer = setTimeout(() => fitSelected("Failed to fit terminal:"), AFTER_WINDOW_RESIZE_MS);
    };
    window.addEventListener("resize", onResize);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("resize", onResize);
    };
  }, [fitSelected]);

  // The pane of the selected tab changed its size, for whatever reason: fit once it rests, as a
  // drag or a window resize reports many sizes in a row.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    terminals.onContainerResize((id) => {
      if (id !== active.current) return;
      clearTimeout(timer);
      timer = setTimeout(() => fitSelected("Failed to fit terminal:"), AFTER_PANE_RESIZE_MS);
    });
    return () => {
      clearTimeout(timer);
      terminals.onContainerResize(null);
    };
  }, [terminals, fitSelected]);

  // Dragging the separator changes the layout at every pointer move: fit once it rests.
  const onLayoutChange = useCallback(() => {
    clearTimeout(layoutTimer.current);
    layoutTimer.current = setTimeout(() => fitSelected("Failed to fit terminal:"), AFTER_LAYOUT_CHANGE_MS);
  }, [fitSelected]);

  useEffect(() => {
    let shownBefore = fullscreenElement();
    const onChange = () => {
      const shown = fullscreenElement();
      // A browser that knows both forms sends both events for one change: act on it once.
      if (shown === shownBefore) return;
      shownBefore = shown;
      const entered = shown !== null;
      setFullscreen(entered);
      if (entered) {
        for (const ms of AFTER_FULLSCREEN_ENTER_MS)
          later(ms, () => fitSelected("Failed to fit terminal on fullscreen enter:"));
        return;
      }
      const size = savedSize.current;
      if (size === null || active.current === null) return;
      for (const ms of AFTER_FULLSCREEN_LEAVE_MS) {
        later(ms, () => {
          const id = active.current;
          if (id !== null) terminals.restoreSize(id, size);
        });
      }
      later(FORGET_SAVED_SIZE_MS, () => {
        savedSize.current = null;
      });
    };
    document.addEventListener("fullscreenchange", onChange);
    document.addEventListener("webkitfullscreenchange", onChange);
    const pending = timers.current;
    return () => {
      document.removeEventListener("fullscreenchange", onChange);
      document.removeEventListener("webkitfullscreenchange", onChange);
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
      clearTimeout(layoutTimer.current);
    };
  }, [terminals, fitSelected, later]);

  const toggleFullscreen = useCallback(async () => {
    const id = active.current;
    if (id === null) return;
    try {
      if (fullscreenElement() !== null) {
        await leaveFullscreen();
        setFullscreen(false);
        return;
      }
      const size = terminals.proposeSize(id);
      if (size !== null) savedSize.current = size;
      const panel = panels.current.get(id);
      if (!panel) return;
      await enterFullscreen(panel);
      setFullscreen(true);
    } catch (err) {
      console.error("Failed to toggle fullscreen:", err);
    }
  }, [terminals]);

  const setPanel = useCallback((connectionId: string, element: HTMLElement | null) => {
    if (element) panels.current.set(connectionId, element);
    else panels.current.delete(connectionId);
  }, []);

  const panelOf = useCallback((connectionId: string) => panels.current.get(connectionId) ?? null, []);

  return { fullscreen, toggleFullscreen, onLayoutChange, setPanel, panelOf };
}
