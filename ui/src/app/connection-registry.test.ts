import { describe, expect, it } from "vitest";
import {
  closeTab,
  emptyRegistry,
  openTab,
  selectTab,
  sftpClosed,
  sftpIdOf,
  sftpOpened,
  sftpToggleTarget,
  type Registry,
} from "@/app/connection-registry";

// Tabs opened in the order given, each for saved session 7; the last one opened is selected.
function opened(...ids: string[]): Registry {
  return ids.reduce((registry, id) => openTab(registry, id, 7), emptyRegistry);
}

describe("registry order", () => {
  it("keeps SSH ids ascending, then local ids in the order they were added", () => {
    expect(Object.keys(opened("local_0", "4", "local_1", "5").sshConnections)).toEqual([
      "4",
      "5",
      "local_0",
      "local_1",
    ]);
  });

  it("orders SSH ids by number, not as texts", () => {
    expect(Object.keys(opened("10", "9", "local_3", "100").sshConnections)).toEqual(["9", "10", "100", "local_3"]);
  });

  it("selects each newly opened tab", () => {
    expect(opened("local_0", "4").activeTerminal).toBe("4");
  });
});

describe("closing a tab", () => {
  it.each([
    { ids: ["local_0", "4", "local_1", "5"], selected: "local_0", close: "local_0", next: "4" },
    { ids: ["local_0", "4", "local_1", "5"], selected: "5", close: "5", next: "4" },
    { ids: ["local_0", "local_1"], selected: "local_0", close: "local_0", next: "local_1" },
    { ids: ["4", "5"], selected: "4", close: "4", next: "5" },
    { ids: ["local_0"], selected: "local_0", close: "local_0", next: null },
    { ids: ["4", "5", "local_0"], selected: "5", close: "4", next: "5" },
    { ids: ["4", "5", "local_0"], selected: "local_0", close: "5", next: "local_0" },
  ])("closing $close of $ids with $selected selected selects $next", ({ ids, selected, close, next }) => {
    const after = closeTab(selectTab(opened(...ids), selected), close);
    expect(after.activeTerminal).toBe(next);
    expect(Object.keys(after.sshConnections)).toEqual(
      Object.keys(opened(...ids).sshConnections).filter((id) => id !== close),
    );
  });

  it("drops the tab's SFTP entry, even one holding id 0", () => {
    const { registry } = sftpOpened(opened("4", "5"), "4", 0);
    expect(sftpIdOf(registry, "4")).toBe(0);
    expect(closeTab(registry, "4").sftpStates).toEqual({});
  });
});

describe("SFTP toggle", () => {
  const twoTabs = openTab(openTab(emptyRegistry, "3", 1), "local_0", 2);

  it.each([
    { selected: "3", session: 1, target: "3" },
    { selected: "3", session: 2, target: null },
    { selected: "local_0", session: 2, target: "local_0" },
  ])("with $selected selected, session $session acts on $target", ({ selected, session, target }) => {
    expect(sftpToggleTarget(selectTab(twoTabs, selected), session)).toBe(target);
  });

  it("has no target when no tab is selected", () => {
    expect(sftpToggleTarget(emptyRegistry, 1)).toBeNull();
  });

  it("acts on the selected tab when two tabs share a saved session", () => {
    const registry = opened("3", "4");
    expect(sftpToggleTarget(registry, 7)).toBe("4");
    expect(sftpToggleTarget(selectTab(registry, "3"), 7)).toBe("3");
  });

  it.each([
    { case: "an open tab without SFTP", setup: (r: Registry) => r, tab: "3", kept: true },
    { case: "a tab that has gone", setup: (r: Registry) => closeTab(r, "3"), tab: "3", kept: false },
    {
      case: "a tab already holding id 0",
      setup: (r: Registry) => sftpOpened(r, "3", 0).registry,
      tab: "3",
      kept: false,
    },
    {
      case: "a tab whose SFTP was closed",
      setup: (r: Registry) => sftpClosed(sftpOpened(r, "3", 2).registry, "3", 2),
      tab: "3",
      kept: true,
    },
  ])("an SFTP answer for $case is kept: $kept", ({ setup, tab, kept }) => {
    const before = setup(twoTabs);
    const result = sftpOpened(before, tab, 9);
    expect(result.kept).toBe(kept);
    expect(result.registry.sftpStates[tab]).toBe(kept ? 9 : before.sftpStates[tab]);
  });

  it("closing sets the entry to null, and only for the session it holds", () => {
    const withSftp = sftpOpened(twoTabs, "3", 5).registry;
    expect(sftpClosed(withSftp, "3", 5).sftpStates).toEqual({ "3": null });
    expect(sftpClosed(withSftp, "3", 6)).toBe(withSftp);
    expect(sftpClosed(closeTab(withSftp, "3"), "3", 5).sftpStates).toEqual({});
  });
});
