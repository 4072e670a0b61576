// @vitest-environment jsdom
import { act, fireEvent, screen } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AccountSettingsModal } from "@/settings/components/account-settings-modal";
import { alice, fakeBackend, type Answer } from "@/test/fake-backend";
import { field, renderInPage } from "@/test/render";

const platform = vi.hoisted(() => ({
  invoke: (..._: unknown[]): Promise<unknown> => Promise.reject("unset"),
  saveDialog: vi.fn(async (_options: unknown): Promise<string | null> => null),
}));
vi.mock("@/platform", () => ({
  invoke: (...args: unknown[]) => platform.invoke(...args),
  saveDialog: (options: unknown) => platform.saveDialog(options),
}));

let setOpened: (opened: boolean) => void = () => {};
function Host({ onReload }: { onReload: () => Promise<void> }) {
  const [opened, open] = useState(true);
  const [user, setUser] = useState(alice);
  setOpened = open;
  return (
    <>
      <span data-testid="name">{user.username}</span>
      <AccountSettingsModal
        opened={opened}
        onClose={() => open(false)}
        user={user}
        onUserUpdate={setUser}
        onReloadSessions={onReload}
      />
    </>
  );
}

function start(answers: Record<string, Answer> = {}) {
  const backend = fakeBackend(answers);
  platform.invoke = backend.invoke as typeof platform.invoke;
  const onReload = vi.fn(async () => {});
  renderInPage(<Host onReload={onReload} />);
  return { backend, onReload };
}

const click = (name: string) => act(async () => void fireEvent.click(screen.getByRole("button", { name })));
const tab = (name: string) => act(async () => void fireEvent.click(screen.getByRole("tab", { name })));

beforeEach(() => {
  platform.saveDialog.mockReset();
});

describe("AccountSettingsModal", () => {
  it("keeps a typed name across a close and reopen, and sends only a changed one", async () => {
    const { backend } = start({ update_username: ({ newUsername }) => ({ ...alice, username: newUsername }) });
    await screen.findByText("Paramètres du compte");
    await click("Modifier");
    expect(await screen.findByText("Le nom d'utilisateur n'a pas changé")).toBeTruthy();
    fireEvent.change(field("Nouveau nom d'utilisateur"), { target: { value: "bo" } });
    await click("Annuler");
    act(() => setOpened(true));
    expect((await screen.findByLabelText(/^Nouveau nom d'utilisateur/)).getAttribute("value")).toBe("bo");
    await click("Modifier");
    expect(backend.called("update_username")).toEqual([]);
    fireEvent.change(field("Nouveau nom d'utilisateur"), { target: { value: "bob" } });
    await click("Modifier");
    expect(backend.called("update_username")).toEqual([{ newUsername: "bob" }]);
    expect(screen.getByTestId("name").textContent).toBe("bob");
    expect(await screen.findByText("Nom d'utilisateur modifié avec succès")).toBeTruthy();
  });

  it("exports through the save dialog and write_screenshot; a cancel writes nothing", async () => {
    const { backend } = start({ export_sessions: () => [84, 0, 255], write_screenshot: () => null });
    await screen.findByText("Paramètres du compte");
    await tab("Import/Export");
    fireEvent.change(field("Mot de passe de chiffrement"), { target: { value: "1234567" } });
    await click("Exporter");
    expect(backend.called("export_sessions")).toEqual([]);

    fireEvent.change(field("Mot de passe de chiffrement"), { target: { value: "export-pass" } });
    platform.saveDialog.mockResolvedValueOnce(null);
    await click("Exporter");
    expect(backend.called("write_screenshot")).toEqual([]);
    expect(field("Mot de passe de chiffrement").value).toBe("export-pass");

    platform.saveDialog.mockResolvedValueOnce("/tmp/out.tavro");
    const before = Date.now();
    await click("Exporter");
    const options = platform.saveDialog.mock.calls[1]?.[0] as { defaultPath: string; filters: unknown };
    const stamp = Number(/^tavro-sessions-(\d+)\.tavro$/.exec(options.defaultPath)?.[1]);
    expect(stamp).toBeGreaterThanOrEqual(before);
    expect(options.filters).toEqual([{ name: "Tavro Sessions", extensions: ["tavro"] }]);
    expect(backend.called("export_sessions")).toEqual([{ password: "export-pass" }, { password: "export-pass" }]);
    expect(backend.called("write_screenshot")).toEqual([{ path: "/tmp/out.tavro", data: [84, 0, 255] }]);
    expect(await screen.findByText("Sessions exportées avec succès")).toBeTruthy();
    expect(field("Mot de passe de chiffrement").value).toBe("");
  });

  it("imports the chosen file's bytes, then reloads; a failure keeps file and password", async () => {
    let attempt = 0;
    const { backend, onReload } = start({
      import_sessions: () => {
        attempt += 1;
        if (attempt === 1) throw "Mot de passe incorrect ou fichier corrompu";
        return 2;
      },
    });
    await screen.findByText("Paramètres du compte");
    await tab("Import/Export");
    const input = document.querySelector("input[type=file]") as HTMLInputElement;
    expect(input.accept).toBe(".tavro");
    const file = new File([new Uint8Array([1, 2, 250])], "backup.tavro");
    // jsdom's File cannot read itself; WebKit's can.
    Object.defineProperty(file, "arrayBuffer", { value: async () => new Uint8Array([1, 2, 250]).buffer });
    await act(async () => void fireEvent.change(input, { target: { files: [file] } }));
    expect(screen.getByRole("button", { name: "backup.tavro" })).toBeTruthy();
    fireEvent.change(field("Mot de passe de déchiffrement"), { target: { value: "wrong" } });
    await click("Importer");
    expect(await screen.findByText("Échec de l'import: Mot de passe incorrect ou fichier corrompu")).toBeTruthy();
    expect(screen.getByRole("button", { name: "backup.tavro" })).toBeTruthy();
    expect(onReload).not.toHaveBeenCalled();

    await click("Importer");
    expect(backend.called("import_sessions")).toEqual([
      { encryptedData: [1, 2, 250], password: "wrong" },
      { encryptedData: [1, 2, 250], password: "wrong" },
    ]);
    expect(await screen.findByText("2 session(s) importée(s)")).toBeTruthy();
    expect(onReload).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Sélectionner un fichier" })).toBeTruthy();
    expect(field("Mot de passe de déchiffrement").value).toBe("");
  });

  it.each([
    { size: 16 * 1024 * 1024 + 1, refused: true },
    { size: 16 * 1024 * 1024, refused: false },
  ])("a file of $size bytes: refused unread $refused", async ({ size, refused }) => {
    const { backend } = start({ import_sessions: () => 1 });
    await screen.findByText("Paramètres du compte");
    await tab("Import/Export");
    const file = new File([new Uint8Array([1, 2, 250])], "huge.tavro");
    // Only the size is as large: the bytes are what a read would give.
    Object.defineProperty(file, "size", { value: size });
    const read = vi.fn(async () => new Uint8Array([1, 2, 250]).buffer);
    Object.defineProperty(file, "arrayBuffer", { value: read });
    const input = document.querySelector("input[type=file]") as HTMLInputElement;
    await act(async () => void fireEvent.change(input, { target: { files: [file] } }));
    fireEvent.change(field("Mot de passe de déchiffrement"), { target: { value: "export-pass" } });
    await click("Importer");
    if (refused) {
      expect(await screen.findByText("Échec de l'import: Format de fichier invalide")).toBeTruthy();
      expect(read).not.toHaveBeenCalled();
      expect(backend.called("import_sessions")).toEqual([]);
      expect(screen.getByRole("button", { name: "huge.tavro" })).toBeTruthy();
    } else {
      expect(await screen.findByText("1 session(s) importée(s)")).toBeTruthy();
      expect(backend.called("import_sessions")).toEqual([{ encryptedData: [1, 2, 250], password: "export-pass" }]);
    }
  });
});
