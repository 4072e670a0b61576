// @vitest-environment jsdom
import { notifications } from "@mantine/notifications";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoot } from "@/app";
import { alice, fakeBackend, type Answer } from "@/test/fake-backend";
import { field, formOf, submitForm, typeInto } from "@/test/render";

const platform = vi.hoisted(() => ({ invoke: (..._: unknown[]): Promise<unknown> => Promise.reject("unset") }));
vi.mock("@/platform", () => ({ invoke: (...args: unknown[]) => platform.invoke(...args) }));
vi.mock("@/terminal/term-view", async () => ({ TermView: (await import("@/test/fake-term-view")).FakeTermView }));
vi.mock("@/sftp", async () => ({ SftpPanel: (await import("@/test/fake-sftp-panel")).FakeSftpPanel }));

function start(answers: Record<string, Answer> = {}) {
  const backend = fakeBackend({ get_sessions: () => [], get_folders: () => [], ...answers });
  platform.invoke = backend.invoke as typeof platform.invoke;
  render(<AppRoot />);
  return backend;
}

const type = typeInto;
const submit = () => submitForm("Nom d'utilisateur");

async function logIn(): Promise<void> {
  type("Nom d'utilisateur", "alice");
  type("Mot de passe", "correct horse");
  await submit();
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("AppRoot authentication gate", () => {
  it("a login shows the layout with the user's name; a logout gives the name again, the password to type", async () => {
    const backend = start({ login: () => alice, logout: () => null });
    await logIn();
    expect(backend.called("login")).toEqual([{ username: "alice", password: "correct horse" }]);
    expect(screen.getByTestId("header-username").textContent).toBe("alice");
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Déconnexion" })));
    expect(backend.called("logout")).toEqual([{}]);
    expect(field("Nom d'utilisateur").value).toBe("alice");
    expect(field("Mot de passe").value).toBe("");
    expect(document.activeElement).toBe(field("Mot de passe"));
  });

  it("a failed logout keeps the layout and writes only the console line", async () => {
    start({ login: () => alice, logout: () => Promise.reject("poisoned lock: another task failed inside") });
    await logIn();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Déconnexion" })));
    expect(console.error).toHaveBeenCalledWith("Logout failed:", "poisoned lock: another task failed inside");
    expect(screen.getByTestId("header-username").textContent).toBe("alice");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a registration does not log in", async () => {
    const backend = start({ register: () => "Utilisateur créé avec succès" });
    fireEvent.click(screen.getByRole("tab", { name: "Inscription" }));
    type("Nom d'utilisateur", "alice");
    type("Mot de passe", "12345678");
    type("Confirmez le mot de passe", "12345678");
    await submit();
    expect(backend.called("register")).toEqual([{ username: "alice", password: "12345678" }]);
    expect(screen.queryByTestId("header-username")).toBeNull();
    expect(screen.getByRole("button", { name: /Se connecter/ })).toBeTruthy();
  });

  it("a failed login passes the command's text to the screen and ends the busy state", async () => {
    start({ login: () => Promise.reject("Utilisateur non trouvé") });
    await logIn();
    expect(within(formOf("Nom d'utilisateur")).getByRole("alert").textContent).toContain("Utilisateur non trouvé");
    expect(field("Nom d'utilisateur").disabled).toBe(false);
  });
});

describe("AppRoot toasts", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("stand at the bottom left, under dialogs, five at a time, each closing after 4,000 ms", async () => {
    vi.useFakeTimers();
    start();
    act(() => {
      for (let n = 1; n <= 6; n++) notifications.show({ title: "Erreur", message: `failure ${n}`, color: "red" });
    });
    const shown = () => screen.queryAllByText(/^failure \d$/).map((node) => node.textContent);
    expect(shown()).toEqual(["failure 1", "failure 2", "failure 3", "failure 4", "failure 5"]);
    const container = screen.getByText("failure 1").closest("[data-position]");
    expect(container?.getAttribute("data-position")).toBe("bottom-left");
    // Under a dialog (200), over its shade.
    expect((container as HTMLElement).style.getPropertyValue("--notifications-z-index")).toBe("199");
    // 27.5rem at the 16 px root size is 440 px.
    expect((container as HTMLElement).style.getPropertyValue("--notifications-container-width")).toBe(
      "calc(27.5rem * var(--mantine-scale))",
    );

    await act(async () => void vi.advanceTimersByTime(3_900));
    expect(shown()).toHaveLength(5);
    await act(async () => void vi.advanceTimersByTime(1_000));
    expect(shown()).toContain("failure 6");
  });
});
