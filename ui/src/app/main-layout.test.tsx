// @vitest-environment jsdom
import { act, fireEvent, renderHook, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { MainLayout } from "@/app/components/main-layout";
import { useSavedLists } from "@/app/hooks/use-saved-lists";
import { alice, fakeBackend, savedSession, type Answer } from "@/test/fake-backend";
import { deferred, renderInPage } from "@/test/render";

const platform = vi.hoisted(() => ({ invoke: (..._: unknown[]): Promise<unknown> => Promise.reject("unset") }));
vi.mock("@/platform", () => ({ invoke: (...args: unknown[]) => platform.invoke(...args) }));
vi.mock("@/terminal/term-view", async () => ({ TermView: (await import("@/test/fake-term-view")).FakeTermView }));
vi.mock("@/sftp", async () => ({ SftpPanel: (await import("@/test/fake-sftp-panel")).FakeSftpPanel }));

const web = savedSession(3, "web");
const shell = savedSession(8, "shell", "local");
const folderRow = {
  id: 4,
  user_id: 1,
  name: "ops",
  parent_id: null,
  is_expanded: true,
  created_at: "2026-12-15T10:00:00Z",
  display_order: 0,
};

function start(answers: Record<string, Answer> = {}) {
  const backend = fakeBackend({
    get_sessions: () => [web, shell],
    get_folders: () => [],
    ...answers,
  });
  platform.invoke = backend.invoke as typeof platform.invoke;
  renderInPage(<MainLayout user={alice} onLogout={() => {}} />);
  return backend;
}

const tabNames = () => screen.queryAllByRole("tab").map((tab) => tab.textContent);
const selectedTab = () =>
  screen.queryAllByRole("tab").find((tab) => tab.getAttribute("aria-selected") === "true")?.textContent;
const sidebar = () => document.querySelector("aside") as HTMLElement;
const doubleClick = (name: string) => act(async () => void fireEvent.doubleClick(within(sidebar()).getByText(name)));
const closeTab = (name: string) => {
  const tab = screen.getAllByRole("tab").find((candidate) => candidate.textContent === name);
  return act(async () => void fireEvent.click(within(tab as HTMLElement).getByLabelText("Fermer")));
};

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("MainLayout connect", () => {
  it("a second double-click while the first connect is under way makes one call and one tab", async () => {
    const pending = deferred<string>();
    const backend = start({ connect_ssh: () => pending.promise });
    await screen.findByText("web");
    await doubleClick("web");
    await doubleClick("web");
    expect(backend.called("connect_ssh")).toEqual([{ sessionId: 3 }]);
    await act(async () => pending.resolve("0"));
    expect(tabNames()).toEqual(["web"]);
    // Once it has ended, the same session connects again: a second tab.
    await doubleClick("web");
    expect(backend.called("connect_ssh")).toHaveLength(2);
  });

  it("a local session opens through connect_local with no arguments and is selected", async () => {
    const backend = start({ connect_local: () => "local_0", connect_ssh: () => "4" });
    await screen.findByText("shell");
    await doubleClick("web");
    await doubleClick("shell");
    expect(backend.called("connect_local")).toEqual([{}]);
    expect(tabNames()).toEqual(["web", "shell"]);
    expect(selectedTab()).toBe("shell");
  });

  it("a failed connect shows the back end's text, adds no tab and frees the session", async () => {
    let attempt = 0;
    const backend = start({
      connect_ssh: () => {
        attempt += 1;
        if (attempt === 1) throw "Connection timeout: no response from server";
        return "0";
      },
    });
    await screen.findByText("web");
    await doubleClick("web");
    await screen.findByText("Erreur de connexion");
    expect(screen.getByText("Connection timeout: no response from server")).toBeTruthy();
    expect(screen.getByText("Aucune connexion active")).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith("Connection failed:", "Connection timeout: no response from server");
    await doubleClick("web");
    expect(backend.called("connect_ssh")).toHaveLength(2);
    expect(tabNames()).toEqual(["web"]);
  });
});

describe("MainLayout tabs and SFTP", () => {
  it("closing a tab whose SFTP id is 0 closes that SFTP session and the tab's connection", async () => {
    const backend = start({
      connect_ssh: () => "0",
      start_sftp_session: () => 0,
      close_sftp_session: () => null,
      close_ssh_connection: () => null,
    });
    await screen.findByText("web");
    await doubleClick("web");
    await act(async () => void fireEvent.click(screen.getByLabelText("Ouvrir SFTP")));
    expect(backend.called("start_sftp_session")).toEqual([{ sessionId: 3 }]);
    expect(screen.getByLabelText("Fermer SFTP")).toBeTruthy();
    await closeTab("web");
    expect(backend.called("close_sftp_session")).toEqual([{ sftpId: 0 }]);
    expect(backend.called("close_ssh_connection")).toEqual([{ connectionId: 0 }]);
    expect(backend.called("close_local_shell")).toEqual([]);
    expect(screen.getByText("Aucune connexion active")).toBeTruthy();
  });

  it.each([
    { name: "web", id: 4, closes: "close_ssh_connection", other: "close_local_shell" },
    { name: "shell", id: "local_2", closes: "close_local_shell", other: "close_ssh_connection" },
  ])(
    "closing the $name tab ends its own terminal alone, and a failed close leaves only a console line",
    async (row) => {
      const backend = start({
        connect_ssh: () => "4",
        connect_local: () => "local_2",
        [row.closes]: () => {
          throw "Connection not found";
        },
      });
      await screen.findByText(row.name);
      await doubleClick(row.name);
      await closeTab(row.name);
      expect(backend.called(row.closes)).toEqual([{ connectionId: row.id }]);
      expect(backend.called(row.other)).toEqual([]);
      expect(backend.called("close_sftp_session")).toEqual([]);
      expect(screen.getByText("Aucune connexion active")).toBeTruthy();
      expect(console.error).toHaveBeenCalledWith("Failed to close connection:", "Connection not found");
    },
  );

  it("the toggle closes the selected tab's SFTP session and keeps it when the close fails", async () => {
    let closes = 0;
    const backend = start({
      connect_ssh: () => "5",
      start_sftp_session: () => 2,
      close_sftp_session: () => {
        closes += 1;
        if (closes === 1) throw "SFTP session not found";
        return null;
      },
    });
    await screen.findByText("web");
    await doubleClick("web");
    await act(async () => void fireEvent.click(screen.getByLabelText("Ouvrir SFTP")));
    await act(async () => void fireEvent.click(screen.getByLabelText("Fermer SFTP")));
    expect(console.error).toHaveBeenCalledWith("Failed to close SFTP:", "SFTP session not found");
    expect(screen.getByLabelText("Fermer SFTP")).toBeTruthy();
    await act(async () => void fireEvent.click(screen.getByLabelText("Fermer SFTP")));
    expect(backend.called("close_sftp_session")).toEqual([{ sftpId: 2 }, { sftpId: 2 }]);
    expect(screen.getByLabelText("Ouvrir SFTP")).toBeTruthy();
  });

  it("an SFTP session that answers after its tab was closed is closed at once", async () => {
    const pending = deferred<number>();
    const backend = start({
      connect_ssh: () => "1",
      start_sftp_session: () => pending.promise,
      close_sftp_session: () => null,
    });
    await screen.findByText("web");
    await doubleClick("web");
    await act(async () => void fireEvent.click(screen.getByLabelText("Ouvrir SFTP")));
    await closeTab("web");
    expect(backend.called("close_sftp_session")).toEqual([]);
    await act(async () => pending.resolve(7));
    expect(backend.called("close_sftp_session")).toEqual([{ sftpId: 7 }]);
  });

  it('a failed SFTP open shows the command\'s text under "Erreur SFTP"', async () => {
    start({ connect_ssh: () => "1", start_sftp_session: () => Promise.reject("Session not found") });
    await screen.findByText("web");
    await doubleClick("web");
    await act(async () => void fireEvent.click(screen.getByLabelText("Ouvrir SFTP")));
    await screen.findByText("Erreur SFTP");
    expect(screen.getByText("Session not found")).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith("SFTP connection failed:", "Session not found");
  });

  it("hiding the sidebar takes the tree off the page and leaves the tabs", async () => {
    start({ connect_ssh: () => "2" });
    await screen.findByText("web");
    await doubleClick("web");
    fireEvent.click(screen.getByLabelText("Masquer la barre latérale"));
    expect(document.querySelector("aside")).toBeNull();
    expect(tabNames()).toEqual(["web"]);
    fireEvent.click(screen.getByLabelText("Afficher la barre latérale"));
    expect(within(sidebar()).getByText("shell")).toBeTruthy();
  });
});

describe("MainLayout lists", () => {
  it("loads sessions and top-level folders at once, neither waiting for the other", async () => {
    const sessions = deferred<unknown>();
    const backend = start({ get_sessions: () => sessions.promise });
    // The tree asks for the host name by itself.
    expect(backend.calls.map((call) => call.cmd).filter((cmd) => cmd !== "get_hostname")).toEqual([
      "get_sessions",
      "get_folders",
    ]);
    expect(backend.called("get_folders")).toEqual([{ parentId: null }]);
    await act(async () => sessions.resolve([web]));
    expect(within(sidebar()).getByText("web")).toBeTruthy();
  });

  it.each([
    { failing: "get_sessions", toast: true, line: "Failed to load sessions:" },
    { failing: "get_folders", toast: false, line: "Failed to load folders:" },
  ])("a failed $failing writes its console line; toast: $toast", async ({ failing, toast, line }) => {
    start({ [failing]: () => Promise.reject("Not logged in") });
    await waitFor(() => expect(console.error).toHaveBeenCalledWith(line, "Not logged in"));
    expect(screen.queryByText("Impossible de charger les sessions") !== null).toBe(toast);
  });

  // Two reloads in flight: whichever answers last, the lists of the second stay.
  it.each(["newer first", "older first"])("reloads answered %s leave the newer lists", async (arrival) => {
    const answers = {
      sessions: [deferred<unknown>(), deferred<unknown>()],
      folders: [deferred<unknown>(), deferred<unknown>()],
    };
    let asked = { sessions: 0, folders: 0 };
    const backend = fakeBackend({
      get_sessions: () => answers.sessions[asked.sessions++]?.promise ?? [],
      get_folders: () => answers.folders[asked.folders++]?.promise ?? [],
    });
    platform.invoke = backend.invoke as typeof platform.invoke;
    const { result } = renderHook(() => useSavedLists());
    await waitFor(() => expect(backend.calls).toHaveLength(2));
    act(() => result.current.reloadBoth());
    const older = { sessions: [web], folders: [{ ...folderRow, name: "old" }] };
    const newer = { sessions: [web, shell], folders: [folderRow] };
    const settle = (which: 0 | 1, lists: typeof older) =>
      act(async () => {
        answers.sessions[which]?.resolve(lists.sessions);
        answers.folders[which]?.resolve(lists.folders);
      });
    if (arrival === "newer first") {
      await settle(1, newer);
      await settle(0, older);
    } else {
      await settle(0, older);
      await settle(1, newer);
    }
    expect(result.current.sessions).toEqual(newer.sessions);
    expect(result.current.folders).toEqual(newer.folders);
    expect(result.current.sessionsRef.current).toEqual(newer.sessions);
  });

  it("a failed get_sessions keeps the list that was shown", async () => {
    let fail = false;
    const backend = start({
      get_sessions: () => (fail ? Promise.reject("database is locked") : [web, shell]),
      create_folder: () => 9,
    });
    await within(sidebar()).findByText("shell");
    fail = true;
    // A folder dialog's create reloads both lists.
    backend.invoke.mockClear();
    await act(async () => void fireEvent.click(within(sidebar()).getByText("Dossier")));
    fireEvent.change(await screen.findByLabelText("Nom du dossier"), { target: { value: "ops" } });
    await act(async () => void fireEvent.click(screen.getByText("Créer")));
    expect(backend.called("create_folder")).toEqual([{ name: "ops" }]);
    await screen.findByText("Impossible de charger les sessions");
    expect(within(sidebar()).getByText("web")).toBeTruthy();
    expect(within(sidebar()).getByText("shell")).toBeTruthy();
  });

  it("after an import, get_folders is asked only once get_sessions has answered", async () => {
    const backend = fakeBackend({ get_sessions: () => [web], get_folders: () => [] });
    platform.invoke = backend.invoke as typeof platform.invoke;
    const { result } = renderHook(() => useSavedLists());
    await waitFor(() => expect(backend.calls).toHaveLength(2));
    const sessions = deferred<unknown>();
    backend.invoke.mockImplementationOnce(async (cmd: string) => {
      backend.calls.push({ cmd, args: {} });
      return sessions.promise;
    });
    let done = false;
    act(() => void result.current.reloadInTurn().then(() => (done = true)));
    await act(async () => {});
    expect(backend.calls.slice(2).map((call) => call.cmd)).toEqual(["get_sessions"]);
    await act(async () => sessions.resolve([web, shell]));
    expect(backend.calls.slice(2).map((call) => call.cmd)).toEqual(["get_sessions", "get_folders"]);
    expect(done).toBe(true);
    expect(result.current.sessions).toEqual([web, shell]);
  });

  it("shows the user's name in the header", async () => {
    start();
    expect(screen.getByTestId("header-username").textContent).toBe("alice");
    await screen.findByText("web");
  });
});
