// @vitest-environment jsdom
import { act, fireEvent, screen, within } from "@testing-library/react";
import { useRef } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { MainLayout } from "@/app/components/main-layout";
import { useConnections } from "@/app/hooks/use-connections";
import type { SshSession } from "@/records";
import { alice, fakeBackend, savedSession, type Answer } from "@/test/fake-backend";
import { deferred, renderInPage } from "@/test/render";

const platform = vi.hoisted(() => ({ invoke: (..._: unknown[]): Promise<unknown> => Promise.reject("unset") }));
vi.mock("@/platform", () => ({ invoke: (...args: unknown[]) => platform.invoke(...args) }));
vi.mock("@/terminal/term-view", async () => ({ TermView: (await import("@/test/fake-term-view")).FakeTermView }));
vi.mock("@/sftp", async () => ({ SftpPanel: (await import("@/test/fake-sftp-panel")).FakeSftpPanel }));

const web = savedSession(3, "web");
const db = savedSession(5, "db");
const shell = savedSession(8, "shell", "local");

function start(answers: Record<string, Answer>) {
  const backend = fakeBackend({
    get_sessions: () => [web, db, shell],
    get_folders: () => [],
    read_ssh_output: () => "",
    read_local_output: () => "",
    resize_ssh_pty: () => null,
    resize_local_pty: () => null,
    ...answers,
  });
  platform.invoke = backend.invoke as typeof platform.invoke;
  renderInPage(<MainLayout user={alice} onLogout={() => {}} />);
  return backend;
}

const tabNames = () => screen.queryAllByRole("tab").map((tab) => tab.textContent);
const selectedTab = () =>
  screen.queryAllByRole("tab").find((tab) => tab.getAttribute("aria-selected") === "true")?.textContent;
const doubleClick = (name: string) =>
  act(async () => void fireEvent.doubleClick(within(document.querySelector("aside") as HTMLElement).getByText(name)));

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("connects and closes under way at once", () => {
  it("connects answered out of order keep every tab and select the last answer's", async () => {
    const answers = new Map<number, ReturnType<typeof deferred<string>>>();
    start({
      connect_ssh: ({ sessionId }) => {
        const answer = deferred<string>();
        answers.set(Number(sessionId), answer);
        return answer.promise;
      },
      connect_local: () => "local_0",
    });
    await screen.findByText("web");
    await doubleClick("web");
    await doubleClick("db");
    await doubleClick("shell");
    await act(async () => answers.get(5)?.resolve("1"));
    await act(async () => answers.get(3)?.resolve("0"));
    expect([...tabNames()].sort()).toEqual(["db", "shell", "web"]);
    expect(selectedTab()).toBe("web");
  });

  it("a tab with SFTP closes at once, whatever close_sftp_session answers later", async () => {
    const closing = deferred<unknown>();
    const backend = start({
      connect_ssh: () => "0",
      start_sftp_session: () => 6,
      close_sftp_session: () => closing.promise,
    });
    await screen.findByText("web");
    await doubleClick("web");
    await act(async () => void fireEvent.click(screen.getByLabelText("Ouvrir SFTP")));
    const tab = screen.getByRole("tab");
    await act(async () => void fireEvent.click(within(tab).getByLabelText("Fermer")));
    expect(backend.called("close_sftp_session")).toEqual([{ sftpId: 6 }]);
    expect(tabNames()).toEqual([]);
    expect(screen.getByText("Aucune connexion active")).toBeTruthy();
    await act(async () => closing.reject("SFTP session not found"));
    expect(console.error).toHaveBeenCalledWith("Failed to close SFTP:", "SFTP session not found");
    expect(tabNames()).toEqual([]);
  });

  it("an SFTP toggle for a saved session that is not the selected tab's shows the toast and calls nothing", async () => {
    const backend = start({ connect_ssh: () => "0", connect_local: () => "local_0", start_sftp_session: () => 1 });
    await screen.findByText("web");
    await doubleClick("web");
    await doubleClick("shell");
    // The web tab's own button, in its hidden panel, while the shell tab is selected.
    await act(async () => void fireEvent.click(screen.getByLabelText("Ouvrir SFTP")));
    await screen.findByText("Aucune connexion SSH active trouvée");
    expect(screen.getByText("Erreur")).toBeTruthy();
    expect(backend.called("start_sftp_session")).toEqual([]);
  });
});

// Connects a saved session that the list does not hold, as a tree showing an older list would.
function ConnectMissing() {
  const sessions = useRef<SshSession[]>([web]);
  const { connect } = useConnections(sessions);
  return <button onClick={() => void connect(4)}>connect</button>;
}

describe("the page's own connect failure", () => {
  it('a saved session missing from the list fails with "Error: Session not found" and calls nothing', async () => {
    const backend = fakeBackend({ connect_ssh: () => "0", connect_local: () => "local_0" });
    platform.invoke = backend.invoke as typeof platform.invoke;
    renderInPage(<ConnectMissing />);
    await act(async () => void fireEvent.click(screen.getByText("connect")));
    await screen.findByText("Error: Session not found");
    expect(screen.getByText("Erreur de connexion")).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith("Connection failed:", new Error("Session not found"));
    expect(backend.calls).toEqual([]);
  });
});
