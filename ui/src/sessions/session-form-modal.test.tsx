// @vitest-environment jsdom
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { SshSession } from "@/records";
import type { SessionCredentials } from "@/sessions/api";
import { SessionFormModal } from "@/sessions/components/session-form-modal";
import { fakeBackend, savedSession } from "@/test/fake-backend";
import { deferred, field, renderInPage, typeInto } from "@/test/render";

const platform = vi.hoisted(() => ({ invoke: (..._: unknown[]): Promise<unknown> => Promise.reject("unset") }));
vi.mock("@/platform", () => ({ invoke: (...args: unknown[]) => platform.invoke(...args) }));

const web = savedSession(3, "web");
const db = savedSession(4, "db");

// The tree's part: which session the form edits, and whether it is open.
let show: (session: SshSession | null, opened: boolean) => void = () => {};
const reloads = vi.fn();
function Host() {
  const [state, setState] = useState<{ session: SshSession | null; opened: boolean }>({ session: null, opened: false });
  show = (session, opened) => setState({ session, opened });
  return (
    <SessionFormModal
      opened={state.opened}
      onClose={() => setState({ session: null, opened: false })}
      onReload={reloads}
      editSession={state.session}
      sessions={[web, db]}
    />
  );
}

function start() {
  const pending = new Map<number, ReturnType<typeof deferred<SessionCredentials>>>();
  const backend = fakeBackend({
    get_folders: () => [],
    get_session_credentials: ({ sessionId }) => {
      const answer = deferred<SessionCredentials>();
      pending.set(sessionId as number, answer);
      return answer.promise;
    },
    update_session: () => null,
    save_session: () => 9,
  });
  platform.invoke = backend.invoke as typeof platform.invoke;
  renderInPage(<Host />);
  const answer = (sessionId: number, password: string) =>
    act(async () => pending.get(sessionId)?.resolve({ password, private_key: null, passphrase: null }));
  return { backend, answer };
}

const saveButton = () => screen.getByRole("button", { name: /^Modifier$|^Créer la session$/ }) as HTMLButtonElement;
const password = () => field("Mot de passe \\(optionnel\\)");

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  reloads.mockReset();
});

describe("SessionFormModal and the stored credentials", () => {
  it("keeps the save busy until the credentials arrive, then shows the stored password", async () => {
    const { backend, answer } = start();
    act(() => show(web, true));
    await screen.findByText("Modifier la session");
    expect(backend.called("get_session_credentials")).toEqual([{ sessionId: 3 }]);
    expect(saveButton().disabled).toBe(true);
    await act(async () => void fireEvent.click(saveButton()));
    expect(backend.called("update_session")).toEqual([]);
    await answer(3, "s3cret");
    expect(password().value).toBe("s3cret");
    expect(saveButton().disabled).toBe(false);
    await act(async () => void fireEvent.click(saveButton()));
    expect(backend.called("update_session")).toMatchObject([{ sessionId: 3, password: "s3cret" }]);
  });

  it("a late answer never overwrites what was typed", async () => {
    const { answer } = start();
    act(() => show(web, true));
    await screen.findByText("Modifier la session");
    fireEvent.change(password(), { target: { value: "typed" } });
    await answer(3, "stored");
    expect(password().value).toBe("typed");
  });

  it("drops an answer meant for another session or for a closed form", async () => {
    const { answer } = start();
    act(() => show(web, true));
    await screen.findByText("Modifier la session");
    // Now on another session: the first answer is for a session no longer edited.
    act(() => show(db, true));
    await answer(3, "for-web");
    expect(password().value).toBe("");
    expect(saveButton().disabled).toBe(true);
    await answer(4, "for-db");
    expect(password().value).toBe("for-db");

    // Closed, then opened for a new session: the old answer fills nothing.
    act(() => show(web, true));
    act(() => show(null, false));
    act(() => show(null, true));
    await screen.findByText("Nouvelle session");
    await answer(3, "late");
    await waitFor(() => expect(password().value).toBe(""));
    expect(saveButton().disabled).toBe(false);
  });

  it("a failed credentials load frees the save and writes only the console", async () => {
    const { backend } = start();
    backend.invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => {
      backend.calls.push({ cmd, args });
      if (cmd === "get_session_credentials") throw "Session not found";
      return [];
    });
    act(() => show(web, true));
    await screen.findByText("Modifier la session");
    await waitFor(() => expect(saveButton().disabled).toBe(false));
    expect(console.error).toHaveBeenCalledWith("Failed to load credentials:", "Session not found");
  });
});

describe("SessionFormModal saving", () => {
  it("a save that answers after the form was closed and opened again leaves the new form as typed", async () => {
    const { backend } = start();
    const saved = deferred<number>();
    const answers = backend.invoke.getMockImplementation();
    backend.invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd !== "save_session") return answers?.(cmd, args);
      backend.calls.push({ cmd, args });
      return saved.promise;
    });
    act(() => show(null, true));
    await screen.findByText("Nouvelle session");
    typeInto("Nom de la session", "api");
    typeInto("Hôte", "10.0.0.5");
    typeInto("Nom d'utilisateur", "deploy");
    await act(async () => void fireEvent.click(saveButton()));
    expect(backend.called("save_session")).toMatchObject([{ name: "api", host: "10.0.0.5", username: "deploy" }]);

    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Annuler" })));
    act(() => show(null, true));
    await screen.findByText("Nouvelle session");
    typeInto("Nom de la session", "next one");
    await act(async () => saved.resolve(9));

    expect(await screen.findByText("Session créée avec succès")).toBeTruthy();
    expect(reloads).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Nouvelle session")).toBeTruthy();
    expect(field("Nom de la session").value).toBe("next one");
  });
});
