// First, so that everything imported after it schedules through the tracked timers.
import { checkTestLeftNothing } from "@/test/leak-guard";
import { notifications } from "@mantine/notifications";
import { cleanup, configure } from "@testing-library/react";
import { afterEach, vi } from "vitest";

// findBy* and waitFor wait for a condition; give them a bound that a loaded machine stays within.
configure({ asyncUtilTimeout: 10000 });

// Tests run with the page's theme, less its animations: Mantine's transitions run on frames and
// timers that its Transition loses track of when its target flips back within a frame (a
// button's loader on a call that answers at once), and a lost one fires after the test, or
// after the environment is gone. The shipped theme keeps them.
vi.mock("@/app/theme", async (original) => {
  const { theme } = await original<typeof import("@/app/theme")>();
  return { theme: { ...theme, respectReducedMotion: true } };
});

// Registered before the test files' own hooks, so Vitest runs it after all of them.
afterEach(async () => {
  if (typeof document !== "undefined") {
    cleanup();
    // The toast store lives in the module, across renders.
    notifications.clean();
    notifications.cleanQueue();
  }
  await checkTestLeftNothing();
});

// jsdom has neither matchMedia nor ResizeObserver; the component library asks for both.
// The user asks for reduced motion, which the theme above respects.
if (typeof window !== "undefined") {
  window.matchMedia ??= (query: string): MediaQueryList => ({
    matches: query === "(prefers-reduced-motion: reduce)",
    media: query,
    onchange: null,
    addListener: () => {},
    removeListener: () => {},
    addEventListener: () => {},
    removeEventListener: () => {},
    dispatchEvent: () => false,
  });
  globalThis.ResizeObserver ??= class {
    observe(): void {}
    unobserve(): void {}
    disconnect(): void {}
  };
}
