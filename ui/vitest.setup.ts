import { notifications } from "@mantine/notifications";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// findBy* and waitFor wait for a condition; give them a bound that a loaded machine stays within.
configure({ asyncUtilTimeout: 10000 });

afterEach(() => {
  if (typeof document === "undefined") return;
  cleanup();
  // The toast store lives in the module, across renders.
  notifications.clean();
  notifications.cleanQueue();
});

// jsdom has neither matchMedia nor ResizeObserver; the component library asks for both.
if (typeof window !== "undefined") {
  window.matchMedia ??= (query: string): MediaQueryList => ({
    matches: false,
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
