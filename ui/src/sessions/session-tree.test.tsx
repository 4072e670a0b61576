// @vitest-environment jsdom
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Folder, SshSession } from "@/records";
import { SessionTree } from "@/sessions/components/session-tree";
import { fakeBackend, savedSession, type Answer } from "@/test/fake-backend";
import { deferred, inPage, renderInPage } from "@/test/render";

const platform = vi.hoisted(() => ({ invoke: (..._: unknown[]): Promise<unknown> => Promise.reject("unset") }));
vi.mock("@/platform", () => ({ invoke: (...args: unknown[]) => platform.invoke(...args) }));

const prod: Folder = {
  id: 7,
  user_id: 1,
  name: "Prod",
  parent_id: null,
  is_expanded: true,
  created_at: "",
  display_order: 0,
};
const inProd: SshSession = { ...savedSession(1, "web"), folder_id: 7 };
const atRoot: SshSession = { ...savedSession(2, "shell", "local") };
// Filed below the root by an import: among the sessions, in no loaded folder.
const deeper: SshSession = { ...savedSession(3, "deep"), folder_id: 99 };

function start(answers: Record<string, Answer> = {}) {
  const backend = fakeBackend({
    get_hostname: () => "workstation",
    get_folders: () => [],
    toggle_folder_expanded: () => null,
    ...answers,
  });
  platform.invoke = backend.invoke as typeof platform.invoke;
  const onConnect = vi.fn();
  const onReload = vi.fn();
  renderInPage(
    <SessionTree
      sessions={[inProd, atRoot, deeper]}
      folders={[prod]}
      onConnect={onConnect}
      onReload={onReload}
      activeConnections={{}}
    />,
  );
  return { backend, onConnect, onReload };
}

const row = (name: string) => screen.getByText(name).closest("[data-session-id]") as HTMLElement;
const menu = async (rowElement: HTMLElement, entry: string, label = "Actions de la session") => {
  await act(async () => void fireEvent.click(within(rowElement).getByLabelText(label)));
  await act(async () => void fireEvent.click(await screen.findByRole("menuitem", { name: entry, hidden: true })));
};

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("SessionTree rows", () => {
  it("indents folder sessions, names the host of local ones and draws nowhere a session of an unloaded folder", async () => {
    start();
    expect(row("web").style.paddingLeft).toBe("32px");
    expect(row("shell").style.paddingLeft).toBe("12px");
    expect(within(row("web")).getByText("tester@127.0.0.1:22")).toBeTruthy();
    await waitFor(() => expect(within(row("shell")).getByText("workstation")).toBeTruthy());
    expect(screen.queryByText("deep")).toBeNull();
    expect(screen.getByText("(1)")).toBeTruthy();
  });

  it("connects on a double-click, never from the menu", async () => {
    const { onConnect } = start({ delete_session: () => null });
    fireEvent.doubleClick(row("shell"));
    expect(onConnect).toHaveBeenCalledWith(2);
    fireEvent.doubleClick(within(row("web")).getByRole("button"));
    expect(onConnect).toHaveBeenCalledTimes(1);
  });

  it("flips a folder at once and keeps it flipped when saving the state fails", async () => {
    const { backend } = start({ toggle_folder_expanded: () => Promise.reject("database is locked") });
    const header = screen.getByText("Prod").closest("button") as HTMLElement;
    await act(async () => void fireEvent.click(header));
    expect(backend.called("toggle_folder_expanded")).toEqual([{ folderId: 7, isExpanded: false }]);
    expect(console.error).toHaveBeenCalledWith("Failed to save folder state:", "database is locked");
    expect(
      screen.getByText("Prod").closest("[data-folder-id]")?.querySelector(".tabler-icon-chevron-right"),
    ).toBeTruthy();
  });
});

describe("SessionTree folder changes", () => {
  it.each([
    { name: "  ", message: "Le nom du dossier ne peut pas être vide", sent: [] },
    { name: "PROD", message: "Un dossier avec ce nom existe déjà", sent: [] },
    { name: " Ops ", message: "Dossier créé avec succès", sent: [{ name: "Ops" }] },
  ])("creating '$name' shows '$message'", async ({ name, message, sent }) => {
    const { backend, onReload } = start({ create_folder: () => 8 });
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Dossier" })));
    fireEvent.change(await screen.findByLabelText("Nom du dossier"), { target: { value: name } });
    await act(async () => void fireEvent.keyDown(screen.getByLabelText("Nom du dossier"), { key: "Enter" }));
    expect(await screen.findByText(message)).toBeTruthy();
    expect(backend.called("create_folder")).toEqual(sent);
    expect(onReload).toHaveBeenCalledTimes(sent.length);
  });

  const prodFolder = () => screen.getByText("Prod").closest("[data-folder-id]") as HTMLElement;
  it.each([
    {
      dialog: "create",
      open: () => act(async () => void fireEvent.click(screen.getByRole("button", { name: "Dossier" }))),
      label: "Nom du dossier",
      cmd: "create_folder",
      sent: { name: "Ops" },
      toast: "Dossier créé avec succès",
    },
    {
      dialog: "rename",
      open: () => menu(prodFolder(), "Renommer", "Actions du dossier"),
      label: "Nouveau nom",
      cmd: "rename_folder",
      sent: { folderId: 7, newName: "Ops" },
      toast: "Dossier renommé avec succès",
    },
  ])(
    "the $dialog dialog: more Enters send nothing more, and a late answer leaves a reopened dialog alone",
    async ({ open, label, cmd, sent, toast }) => {
      const answered = deferred<unknown>();
      const { backend, onReload } = start({ [cmd]: () => answered.promise });
      await open();
      const input = await screen.findByLabelText(label);
      fireEvent.change(input, { target: { value: "Ops" } });
      await act(async () => {
        fireEvent.keyDown(input, { key: "Enter" });
        fireEvent.keyDown(input, { key: "Enter" });
      });
      await act(async () => void fireEvent.keyDown(input, { key: "Enter" }));
      expect(backend.called(cmd)).toEqual([sent]);

      await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Annuler" })));
      await waitFor(() => expect(screen.queryByLabelText(label)).toBeNull());
      await open();
      fireEvent.change(await screen.findByLabelText(label), { target: { value: "Next" } });
      await act(async () => answered.resolve(cmd === "create_folder" ? 8 : null));
      expect(await screen.findByText(toast)).toBeTruthy();
      expect(onReload).toHaveBeenCalledTimes(1);
      expect((screen.getByLabelText(label) as HTMLInputElement).value).toBe("Next");
    },
  );

  it("refuses to delete a folder that holds a session", async () => {
    const { backend } = start({ delete_folder: () => null });
    await menu(screen.getByText("Prod").closest("[data-folder-id]") as HTMLElement, "Supprimer", "Actions du dossier");
    expect(await screen.findByText("Impossible de supprimer un dossier contenant des sessions")).toBeTruthy();
    expect(backend.called("delete_folder")).toEqual([]);
  });

  it("duplicates into the same folder without secrets and reloads; a failure shows its text", async () => {
    let saves = 0;
    const { backend, onReload } = start({
      save_session: () => (++saves === 1 ? 11 : Promise.reject("FOREIGN KEY constraint failed")),
    });
    await menu(row("web"), "Dupliquer");
    expect(await screen.findByText('Session "web (copie)" créée')).toBeTruthy();
    expect(backend.called("save_session")[0]).toEqual({
      name: "web (copie)",
      sessionType: "ssh",
      host: "127.0.0.1",
      port: 22,
      username: "tester",
      authType: "password",
      password: null,
      key: null,
      passphrase: null,
      description: null,
      folderId: 7,
    });
    expect(onReload).toHaveBeenCalledTimes(1);
    await menu(row("web"), "Dupliquer");
    expect(await screen.findByText("FOREIGN KEY constraint failed")).toBeTruthy();
    expect(onReload).toHaveBeenCalledTimes(1);
  });
});

describe("SessionTree order", () => {
  // Every new row is stored with display order 0, so the back end answers it among the others by
  // name: the tree shows that order from the load on, as the next login will.
  it("draws each list the host loads in the order it was answered, new rows among the others", async () => {
    const backend = fakeBackend({ get_hostname: () => "workstation", get_folders: () => [] });
    platform.invoke = backend.invoke as typeof platform.invoke;
    const folder = (id: number, name: string): Folder => ({ ...prod, id, name });
    const tree = (sessions: SshSession[], folders: Folder[]) => (
      <SessionTree
        sessions={sessions}
        folders={folders}
        onConnect={vi.fn()}
        onReload={vi.fn()}
        activeConnections={{}}
      />
    );
    const names = (selector: string) =>
      [...document.querySelectorAll(`${selector} p:first-of-type`)].map((text) => text.textContent);
    const view = renderInPage(tree([savedSession(1, "web")], [folder(1, "Production")]));
    expect(names("[data-folder-header]")).toEqual(["Production"]);

    view.rerender(
      inPage(
        tree([savedSession(2, "db"), savedSession(1, "web")], [folder(2, "Développement"), folder(1, "Production")]),
      ),
    );
    expect(names("[data-folder-header]")).toEqual(["Développement", "Production"]);
    expect(names("[data-root-zone] [data-session-id]")).toEqual(["db", "web"]);
  });
});
