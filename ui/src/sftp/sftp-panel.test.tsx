// @vitest-environment jsdom
import { MantineProvider } from "@mantine/core";
import { Notifications } from "@mantine/notifications";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FileEntry } from "@/records";
import { SftpPanel } from "@/sftp";
import { ENTRY_ROW_HEIGHT } from "@/sftp/components/entry-row";
import { REDRAW_MS } from "@/sftp/components/transfer-progress";
import { fakeBackend, type Answer } from "@/test/fake-backend";
import { theme } from "@/app/theme";
import { UNSAVED_EDITS_QUESTION } from "@/sftp/hooks/use-entry-actions";
import { deferred } from "@/test/render";

const platform = vi.hoisted(() => ({
  invoke: (..._: unknown[]): Promise<unknown> => Promise.reject("unset"),
  openDialog: vi.fn<(options: unknown) => Promise<unknown>>(),
  saveDialog: vi.fn<(options: unknown) => Promise<unknown>>(),
  listeners: new Map<string, Set<(event: { payload: unknown }) => void>>(),
}));
vi.mock("@/platform", async (original) => ({
  ...(await original<typeof import("@/platform")>()),
  invoke: (...args: unknown[]) => platform.invoke(...args),
  openDialog: (options: unknown) => platform.openDialog(options),
  saveDialog: (options: unknown) => platform.saveDialog(options),
  listen: async (event: string, handler: (event: { payload: unknown }) => void) => {
    const set = platform.listeners.get(event) ?? new Set();
    set.add(handler);
    platform.listeners.set(event, set);
    return async () => void set.delete(handler);
  },
}));
// CodeMirror measures a layout jsdom does not have; the panel's part is the text in and out.
vi.mock("@uiw/react-codemirror", () => ({
  default: ({ value, onChange }: { value: string; onChange: (text: string) => void }) => (
    <textarea aria-label="editor" value={value} onChange={(event) => onChange(event.currentTarget.value)} />
  ),
  EditorView: { contentAttributes: { of: () => [] } },
}));

const emit = (event: string, payload: unknown) =>
  act(async () => {
    for (const handler of platform.listeners.get(event) ?? []) handler({ payload });
  });

const file = (dir: string, name: string, fields: Partial<FileEntry> = {}): FileEntry => ({
  name,
  path: dir === "/" ? `/${name}` : `${dir}/${name}`,
  is_directory: false,
  size: 1536,
  modified: 0,
  permissions: 0o100644,
  ...fields,
});
const folder = (dir: string, name: string) => file(dir, name, { is_directory: true, size: 4096, permissions: 0o40755 });

const tree: Record<string, FileEntry[]> = {
  "/": [folder("/", "home")],
  "/home": [folder("/home", "me")],
  "/home/me": [
    file("/home/me", "B.txt"),
    folder("/home/me", "b"),
    file("/home/me", "a.txt"),
    file("/home/me", ".profile"),
  ],
  "/home/me/b": [],
};

function start(
  answers: Record<string, Answer> = {},
  props: { isActive?: boolean; container?: HTMLElement | null } = {},
) {
  const backend = fakeBackend({
    get_sftp_home_directory: () => "/home/me",
    list_sftp_directory: ({ path }) => {
      const listed = tree[path as string];
      if (!listed) throw "Failed to read directory";
      return listed;
    },
    ...answers,
  });
  platform.invoke = backend.invoke as typeof platform.invoke;
  const focusTerminal = vi.fn();
  // The test environment drops transitions, and portals with them.
  const view = render(
    <MantineProvider theme={theme} defaultColorScheme="dark" env={props.container ? "default" : "test"}>
      <Notifications />
      <SftpPanel
        sftpId={4}
        fullscreenContainer={props.container ?? null}
        isActive={props.isActive ?? true}
        focusTerminal={focusTerminal}
      />
    </MantineProvider>,
  );
  return { backend, view, focusTerminal };
}

const names = () =>
  Array.from(document.querySelectorAll("[data-entry-path]")).map((row) => row.querySelector("p")?.textContent);
const shownPath = () => document.querySelector("[data-current-path]")?.textContent;
const row = (name: string) => screen.getByText(name).closest("[data-entry-path]") as HTMLElement;
const click = (element: Element) => act(async () => void fireEvent.click(element));
const menuItem = async (name: string, item: string) => {
  await click(within(row(name)).getByLabelText("Actions"));
  // jsdom lays nothing out, so the positioning takes the menu for detached and hides it.
  await click(await screen.findByRole("menuitem", { name: item, hidden: true }));
};
const dialogField = async () => (await screen.findByRole("dialog")).querySelector("input") as HTMLInputElement;
const typeInDialog = async (text: string) => fireEvent.change(await dialogField(), { target: { value: text } });
const button = (name: string) => screen.getByRole("button", { name });

// jsdom lays nothing out; the panel's scroll areas get a height, so their lists draw rows.
const VIEW_HEIGHT = 600;
Object.defineProperty(HTMLElement.prototype, "clientHeight", {
  configurable: true,
  get(this: HTMLElement) {
    return this.classList.contains("mantine-ScrollArea-viewport") ? VIEW_HEIGHT : 0;
  },
});

beforeEach(() => {
  platform.listeners.clear();
  platform.openDialog.mockReset();
  platform.saveDialog.mockReset();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("SftpPanel browsing", () => {
  it("opens at home, folders first, hidden names hidden, and walks down and up to the root", async () => {
    start();
    await waitFor(() => expect(names()).toEqual(["b", "a.txt", "B.txt"]));
    expect(shownPath()).toBe("/home/me");
    const details = (name: string) => row(name).querySelector(".sftp-entry-details")?.textContent;
    expect(details("a.txt")).toMatch(/^1\.50 KB • \S/);
    expect(details("b")).toMatch(/^ • \S/);
    expect(row("b").querySelector("[data-icon]")?.getAttribute("data-icon")).toBe("folder");
    expect(row("a.txt").querySelector("[data-icon]")?.getAttribute("data-icon")).toBe("file");

    await click(screen.getByTitle("Afficher les fichiers cachés"));
    expect(names()).toEqual(["b", ".profile", "a.txt", "B.txt"]);

    await act(async () => void fireEvent.doubleClick(row("b")));
    await waitFor(() => expect(shownPath()).toBe("/home/me/b"));
    await act(async () => void fireEvent.doubleClick(document.body));
    for (const parent of ["/home/me", "/home", "/"]) {
      await click(screen.getByLabelText("Dossier parent"));
      await waitFor(() => expect(shownPath()).toBe(parent));
    }
    expect((screen.getByLabelText("Dossier parent") as HTMLButtonElement).disabled).toBe(true);
    await click(screen.getByTitle("Retour au répertoire home"));
    await waitFor(() => expect(shownPath()).toBe("/home/me"));
  });

  it("falls back to / when the home directory is unknown, and keeps the old listing when one fails", async () => {
    const { backend } = start({ get_sftp_home_directory: () => Promise.reject("SFTP session not found") });
    await waitFor(() => expect(names()).toEqual(["home"]));
    expect(console.error).toHaveBeenCalledWith("Failed to get home directory:", "SFTP session not found");
    tree["/home"] = [folder("/home", "me"), folder("/home", "gone")];
    await act(async () => void fireEvent.doubleClick(row("home")));
    await waitFor(() => expect(names()).toEqual(["gone", "me"]));
    await act(async () => void fireEvent.doubleClick(row("gone")));
    await waitFor(() =>
      expect(console.error).toHaveBeenCalledWith("Failed to list directory:", "Failed to read directory"),
    );
    expect(shownPath()).toBe("/home");
    expect(names()).toEqual(["gone", "me"]);
    expect(backend.called("list_sftp_directory").map((args) => args.path)).toEqual(["/", "/home", "/home/gone"]);
    tree["/home"] = [folder("/home", "me")];
  });
});

describe("SftpPanel on a large folder", () => {
  const many = Array.from({ length: 100000 }, (_, n) => file("/home/me/big", `entry-${String(n).padStart(6, "0")}`));
  const viewport = () => document.querySelector("[data-entry-list] .mantine-ScrollArea-viewport") as HTMLElement;
  function scrollTo(top: number) {
    const element = viewport();
    Object.defineProperty(element, "scrollTop", { configurable: true, value: top });
    fireEvent.scroll(element);
  }

  it("draws only the rows in view, in order, and the last ones once scrolled to the end", async () => {
    const home = tree["/home/me"] ?? [];
    tree["/home/me"] = [...home, folder("/home/me", "big")];
    tree["/home/me/big"] = [...many].reverse();
    try {
      start();
      await waitFor(() => expect(names()).toContain("big"));
      await act(async () => void fireEvent.doubleClick(row("big")));
      await waitFor(() => expect(shownPath()).toBe("/home/me/big"));
      const drawn = names();
      expect(drawn.slice(0, 3)).toEqual(["entry-000000", "entry-000001", "entry-000002"]);
      expect(drawn.length).toBeLessThan(50);

      await act(async () => scrollTo(many.length * ENTRY_ROW_HEIGHT - VIEW_HEIGHT));
      await waitFor(() => expect(names().at(-1)).toBe("entry-099999"));
      expect(names().length).toBeLessThan(50);
      expect(names().slice(-2)).toEqual(["entry-099998", "entry-099999"]);
    } finally {
      tree["/home/me"] = home;
      delete tree["/home/me/big"];
    }
  });

  it("mounts a row's menu only when it is opened, inside the row, and it acts", async () => {
    start({ sftp_rename: () => null });
    await waitFor(() => expect(names()).toHaveLength(3));
    const buttons = () => Array.from(document.querySelectorAll("[data-entry-path] [aria-label='Actions']"));
    expect(buttons()).toHaveLength(3);
    expect(buttons().filter((button) => button.hasAttribute("aria-haspopup"))).toEqual([]);
    await click(within(row("a.txt")).getByLabelText("Actions"));
    const menu = await screen.findByRole("menu", { hidden: true });
    expect(row("a.txt").contains(menu)).toBe(true);
    expect(buttons().filter((button) => button.hasAttribute("aria-haspopup"))).toHaveLength(1);
    await click(within(menu).getByRole("menuitem", { name: "Renommer", hidden: true }));
    expect(await dialogField()).toHaveProperty("value", "a.txt");
    await waitFor(() => expect(screen.queryByRole("menu", { hidden: true })).toBeNull());
  });
});

describe("SftpPanel dialogs", () => {
  it("creates a folder at the child path; Annuler keeps the typed name, Escape forgets it", async () => {
    const { backend } = start({ sftp_create_directory: () => null });
    await waitFor(() => expect(names()).toHaveLength(3));
    await click(button("Nouveau dossier"));
    await typeInDialog("x ");
    await click(button("Annuler"));
    await click(button("Nouveau dossier"));
    expect((await dialogField()).value).toBe("x ");
    await act(async () => void fireEvent.keyDown(await dialogField(), { key: "Escape" }));
    await click(button("Nouveau dossier"));
    expect((await dialogField()).value).toBe("");
    await typeInDialog("x ");
    await click(button("Créer"));
    expect(backend.called("sftp_create_directory")).toEqual([{ sftpId: 4, path: "/home/me/x " }]);
  });

  it("renames to a name in the current directory and keeps the dialog open on failure", async () => {
    let refuse = true;
    const { backend } = start({
      sftp_rename: () => {
        if (refuse) throw "Failed to rename";
        return null;
      },
    });
    await waitFor(() => expect(names()).toHaveLength(3));
    await menuItem("a.txt", "Renommer");
    expect((await dialogField()).value).toBe("a.txt");
    await typeInDialog("c.txt");
    await click(button("Renommer"));
    expect(console.error).toHaveBeenCalledWith("Rename failed:", "Failed to rename");
    expect(screen.getByRole("dialog")).toBeTruthy();
    refuse = false;
    await click(button("Renommer"));
    expect(backend.called("sftp_rename")[1]).toEqual({
      sftpId: 4,
      oldPath: "/home/me/a.txt",
      newPath: "/home/me/c.txt",
    });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it("refuses a new file whose name is in the listing, and creates an empty one otherwise", async () => {
    const { backend } = start({ sftp_write_file: () => 0 });
    await waitFor(() => expect(names()).toHaveLength(3));
    await click(button("Nouveau fichier"));
    await typeInDialog(".profile");
    await click(button("Créer"));
    await screen.findByText("Impossible de créer le fichier");
    expect(backend.called("sftp_write_file")).toEqual([]);
    expect(screen.getByRole("dialog")).toBeTruthy();
    await typeInDialog("new.py");
    await click(button("Créer"));
    expect(backend.called("sftp_write_file")).toEqual([{ sftpId: 4, path: "/home/me/new.py", content: "" }]);
    await screen.findByText('Fichier "new.py" créé');
  });

  it.each([
    { text: "755", mode: 493, toast: "Permissions modifiées" },
    { text: "4755", mode: 2541, toast: "Permissions modifiées" },
    { text: "rwx", mode: null, toast: "Impossible de modifier les permissions" },
  ])("permissions $text send mode $mode", async ({ text, mode, toast }) => {
    const { backend } = start({
      sftp_set_permissions: (args) => {
        if (typeof args.mode !== "number") throw "invalid args `mode` for command `sftp_set_permissions`";
        return null;
      },
    });
    await waitFor(() => expect(names()).toHaveLength(3));
    await menuItem("a.txt", "Modifier permissions");
    expect((await dialogField()).value).toBe("644");
    await typeInDialog(text);
    await click(button("Appliquer"));
    expect(backend.called("sftp_set_permissions")).toEqual([{ sftpId: 4, path: "/home/me/a.txt", mode }]);
    await screen.findByText(toast);
  });

  it("deletes without asking and names the entry in the toast", async () => {
    const { backend } = start({ sftp_delete: () => null });
    await waitFor(() => expect(names()).toHaveLength(3));
    await menuItem("b", "Supprimer");
    expect(backend.called("sftp_delete")).toEqual([{ sftpId: 4, path: "/home/me/b", isDirectory: true }]);
    await screen.findByText('"b" supprimé');
  });

  it("renders its dialogs into the fullscreen element when given", async () => {
    const container = document.createElement("div");
    document.body.appendChild(container);
    start({}, { container });
    await waitFor(() => expect(names()).toHaveLength(3));
    await click(button("Nouveau dossier"));
    expect(await within(container).findByRole("dialog")).toBeTruthy();
    container.remove();
  });
});

describe("SftpPanel keyboard", () => {
  const opening = {
    folder: () => click(button("Nouveau dossier")),
    permissions: () => menuItem("a.txt", "Modifier permissions"),
    rename: () => menuItem("a.txt", "Renommer"),
    editor: () => menuItem("a.txt", "Éditer"),
  };
  const closing = {
    press: (label: string) => click(button(label)),
    escape: async () => act(async () => void fireEvent.keyDown(await screen.findByRole("dialog"), { key: "Escape" })),
  };
  it.each([
    { dialog: "folder", close: async () => (await typeInDialog("x"), await closing.press("Créer")) },
    { dialog: "permissions", close: () => closing.press("Appliquer") },
    { dialog: "editor", close: () => closing.press("Sauvegarder") },
    { dialog: "rename", close: closing.escape },
    { dialog: "editor", close: () => closing.press("Annuler") },
  ] as const)(
    "the $dialog dialog, once closed, gives the keyboard to the tab's terminal",
    async ({ dialog, close }) => {
      const { focusTerminal } = start({
        sftp_create_directory: () => null,
        sftp_set_permissions: () => null,
        sftp_read_file: () => "text",
        sftp_write_file: () => 0,
      });
      await waitFor(() => expect(names()).toHaveLength(3));
      await opening[dialog]();
      await screen.findByRole("dialog");
      expect(focusTerminal).not.toHaveBeenCalled();
      await close();
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
      expect(focusTerminal).toHaveBeenCalledTimes(1);
    },
  );
});

describe("SftpPanel editor", () => {
  it("saves a CRLF file with CRLF line breaks, lines added included", async () => {
    const { backend } = start({ sftp_read_file: () => "one\r\ntwo\r\n", sftp_write_file: () => 0 });
    await waitFor(() => expect(names()).toHaveLength(3));
    await menuItem("a.txt", "Éditer");
    await screen.findByText("Éditer: a.txt");
    const editor = screen.getByLabelText("editor") as HTMLTextAreaElement;
    expect(editor.value).toBe("one\ntwo\n");
    fireEvent.change(editor, { target: { value: "one\nnew\ntwo\n" } });
    await click(button("Sauvegarder"));
    expect(backend.called("sftp_write_file")).toEqual([
      { sftpId: 4, path: "/home/me/a.txt", content: "one\r\nnew\r\ntwo\r\n" },
    ]);
    await screen.findByText("Fichier sauvegardé");
  });

  it("writes an untouched file of mixed line breaks back exactly as it was read", async () => {
    const content = "unix\nwindows\r\nold mac\rend\n";
    const { backend } = start({ sftp_read_file: () => content, sftp_write_file: () => 0 });
    await waitFor(() => expect(names()).toHaveLength(3));
    await menuItem("a.txt", "Éditer");
    await screen.findByText("Éditer: a.txt");
    await click(button("Sauvegarder"));
    expect(backend.called("sftp_write_file")).toEqual([{ sftpId: 4, path: "/home/me/a.txt", content }]);
  });

  it("shows the usual toast when the file cannot be read, and keeps the text when saving fails", async () => {
    let reads = 0;
    start({
      sftp_read_file: () => (reads++ === 0 ? Promise.reject("Failed to read remote file") : "text"),
      sftp_write_file: () => Promise.reject("Failed to write to remote file"),
    });
    await waitFor(() => expect(names()).toHaveLength(3));
    await menuItem("a.txt", "Éditer");
    await screen.findByText("Impossible de lire le fichier");
    expect(screen.queryByRole("dialog")).toBeNull();
    await menuItem("a.txt", "Éditer");
    fireEvent.change(await screen.findByLabelText("editor"), { target: { value: "changed" } });
    await click(button("Sauvegarder"));
    await screen.findByText("Impossible de sauvegarder le fichier");
    expect((screen.getByLabelText("editor") as HTMLTextAreaElement).value).toBe("changed");
  });
});

describe("SftpPanel editor keeps what was typed", () => {
  afterEach(() => vi.restoreAllMocks());
  const leaving = {
    Escape: async () => act(async () => void fireEvent.keyDown(await screen.findByRole("dialog"), { key: "Escape" })),
    Annuler: () => click(button("Annuler")),
  };
  const openEdited = async (typed: string | null) => {
    const started = start({ sftp_read_file: () => "one\n", sftp_write_file: () => 0 });
    await waitFor(() => expect(names()).toHaveLength(3));
    await menuItem("a.txt", "Éditer");
    const editor = (await screen.findByLabelText("editor")) as HTMLTextAreaElement;
    if (typed !== null) fireEvent.change(editor, { target: { value: typed } });
    return started;
  };
  const editorText = () => (screen.queryByLabelText("editor") as HTMLTextAreaElement | null)?.value ?? null;

  it.each([
    { way: "Escape", answer: false, stays: true },
    { way: "Escape", answer: true, stays: false },
    { way: "Annuler", answer: false, stays: true },
    { way: "Annuler", answer: true, stays: false },
  ] as const)("$way with unsaved text asks first; answered $answer, the dialog stays: $stays", async (row) => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(row.answer);
    const { backend } = await openEdited("one\ntwo\n");
    await leaving[row.way]();
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(confirm).toHaveBeenCalledWith(UNSAVED_EDITS_QUESTION);
    if (row.stays) {
      expect(screen.getByRole("dialog")).toBeTruthy();
      expect(editorText()).toBe("one\ntwo\n");
    } else {
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    }
    expect(backend.called("sftp_write_file")).toEqual([]);
  });

  it.each([
    { typed: null, case: "untouched" },
    { typed: "one\n", case: "typed back to what it was" },
  ])("leaving a text $case asks nothing", async ({ typed }) => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    await openEdited(typed);
    await leaving.Escape();
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(confirm).not.toHaveBeenCalled();
  });

  it.each([
    { name: "Ctrl+S", keys: { key: "s", ctrlKey: true }, saves: true },
    { name: "Ctrl+S with caps lock", keys: { key: "S", ctrlKey: true }, saves: true },
    { name: "S alone", keys: { key: "s" }, saves: false },
    { name: "Ctrl+Shift+S", keys: { key: "S", ctrlKey: true, shiftKey: true }, saves: false },
  ])("$name saves as Sauvegarder does: $saves", async ({ keys, saves }) => {
    const { backend } = await openEdited("one\nnew\n");
    const pressed = fireEvent.keyDown(screen.getByLabelText("editor"), keys);
    await act(async () => {});
    if (saves) {
      expect(pressed).toBe(false); // the key's default is stopped
      expect(backend.called("sftp_write_file")).toEqual([{ sftpId: 4, path: "/home/me/a.txt", content: "one\nnew\n" }]);
      await screen.findByText("Fichier sauvegardé");
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    } else {
      expect(backend.called("sftp_write_file")).toEqual([]);
      expect(screen.getByRole("dialog")).toBeTruthy();
    }
  });
});

const cards = () =>
  Array.from(document.querySelectorAll("[data-transfer-id]")).map((card) => [
    card.querySelector("p")?.textContent,
    card.getAttribute("data-transfer-status"),
  ]);
const uploadMenu = async (item: "Fichiers" | "Dossiers") => {
  await click(screen.getByTitle("Upload"));
  await click(await screen.findByRole("menuitem", { name: item, hidden: true }));
};
// The progress section follows the transfers at the next frame: wait for the card.
async function transferIdOf(fileName: string): Promise<string> {
  let id: string | null | undefined;
  await waitFor(() => {
    id = Array.from(document.querySelectorAll("[data-transfer-id]"))
      .find((card) => card.querySelector("p")?.textContent === fileName)
      ?.getAttribute("data-transfer-id");
    expect(id).toBeTruthy();
  });
  return id as string;
}

describe("SftpPanel transfers", () => {
  it("uploads picked files side by side, follows their progress and lists the directory they started in", async () => {
    const uploads = new Map<string, ReturnType<typeof deferred<number>>>();
    const { backend } = start({
      sftp_upload_file: ({ localPath }) => {
        const pending = deferred<number>();
        uploads.set(localPath as string, pending);
        return pending.promise;
      },
    });
    await waitFor(() => expect(names()).toHaveLength(3));
    platform.openDialog.mockResolvedValue(["/tmp/up/one.bin", "C:\\Users\\me\\two.txt"]);
    await uploadMenu("Fichiers");
    expect(platform.openDialog).toHaveBeenCalledWith({ multiple: true });
    const calls = backend.called("sftp_upload_file");
    expect(calls.map(({ localPath, remotePath }) => [localPath, remotePath])).toEqual([
      ["/tmp/up/one.bin", "/home/me/one.bin"],
      ["C:\\Users\\me\\two.txt", "/home/me/two.txt"],
    ]);
    expect(new Set(calls.map((call) => call.transferId)).size).toBe(2);
    await waitFor(() =>
      expect(cards()).toEqual([
        ["one.bin", "pending"],
        ["two.txt", "pending"],
      ]),
    );
    // A waiting card already has its bar: its cancel button stays put when progress comes in.
    expect(document.querySelectorAll("[data-transfer-status='pending'] .mantine-Progress-root")).toHaveLength(2);
    const id = calls[0]?.transferId as string;
    for (const uploaded of [32768, 65536, 70000])
      await emit("upload-progress", { transferId: id, uploaded, total: 70000 });
    await emit("upload-progress", { transferId: "transfer-of-another-panel", uploaded: 1, total: 2 });
    await screen.findByText("100%");
    expect(cards()[0]).toEqual(["one.bin", "active"]);

    // The user moves on before the uploads end: the listing goes back to where they started.
    await act(async () => void fireEvent.doubleClick(row("b")));
    await waitFor(() => expect(shownPath()).toBe("/home/me/b"));
    await act(async () => uploads.get("/tmp/up/one.bin")?.resolve(70000));
    await waitFor(() => expect(shownPath()).toBe("/home/me"));
    await waitFor(() => expect(cards()).toEqual([["two.txt", "pending"]]));
    await act(async () => uploads.get("C:\\Users\\me\\two.txt")?.reject("Failed to read local file"));
    await screen.findByText("Échec de l'upload de two.txt: Failed to read local file");
    await waitFor(() => expect(cards()).toEqual([["two.txt", "error"]]));
    expect(screen.getByText("Failed to read local file")).toBeTruthy();
  });

  it("draws a new transfer at once, and its card's figures as each progress comes, with no wait for a redraw", async () => {
    start({ sftp_upload_file: () => new Promise(() => {}) });
    await waitFor(() => expect(names()).toHaveLength(3));
    platform.openDialog.mockResolvedValue("/tmp/fast.bin");
    await click(screen.getByTitle("Upload"));
    const item = await screen.findByRole("menuitem", { name: "Fichiers", hidden: true });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      await click(item);
      expect(cards()).toEqual([["fast.bin", "pending"]]);
      const id = document.querySelector("[data-transfer-id]")?.getAttribute("data-transfer-id");
      for (let chunk = 1; chunk <= 50; chunk++)
        await emit("upload-progress", { transferId: id, uploaded: chunk * 32768, total: 3276800 });
      // The figure the user sees is the one a cancel would stop near.
      expect(cards()).toEqual([["fast.bin", "active"]]);
      expect(screen.getByText("50%")).toBeTruthy();
      expect(screen.getByText("(1.56 MB / 3.13 MB)")).toBeTruthy();
      await act(async () => void vi.advanceTimersByTime(REDRAW_MS));
      expect(cards()).toEqual([["fast.bin", "active"]]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("marks a cancelled upload Annulé at the figure of the press, ignores its later events, and toasts a refused cancel", async () => {
    const upload = deferred<number>();
    const cancelAnswer = deferred<null>();
    start({
      sftp_upload_file: () => upload.promise,
      cancel_sftp_upload: ({ transferId }) => {
        if (transferId !== cancellable) throw "Transfer not found";
        return cancelAnswer.promise;
      },
    });
    let cancellable = "";
    await waitFor(() => expect(names()).toHaveLength(3));
    platform.openDialog.mockResolvedValue("/tmp/big.iso");
    await uploadMenu("Fichiers");
    cancellable = await transferIdOf("big.iso");
    await emit("upload-progress", { transferId: cancellable, uploaded: 32768, total: 1 << 30 });
    await screen.findByText("0%");
    await click(screen.getByTitle("Annuler le transfert"));
    // Progress that was under way when the button was pressed does not move the card on.
    await emit("upload-progress", { transferId: cancellable, uploaded: 65536, total: 1 << 30 });
    await act(async () => cancelAnswer.resolve(null));
    await waitFor(() => expect(cards()).toEqual([["big.iso", "cancelled"]]));
    expect(screen.getByText("(32.00 KB / 1.00 GB)")).toBeTruthy();
    await emit("upload-progress", { transferId: cancellable, uploaded: 98304, total: 1 << 30 });
    await act(async () => upload.reject("Transfer cancelled by user"));
    await waitFor(() => expect(cards()).toEqual([["big.iso", "cancelled"]]));
    expect(screen.getByText("Annulé")).toBeTruthy();
    expect(screen.getByText("(32.00 KB / 1.00 GB)")).toBeTruthy();
    expect(screen.queryByText(/Échec de l'upload/)).toBeNull();

    cancellable = "";
    platform.saveDialog.mockResolvedValue("/tmp/got.bin");
    const download = deferred<number>();
    platform.invoke = fakeBackend({
      list_sftp_directory: ({ path }) => tree[path as string] ?? [],
      sftp_download_file: () => download.promise,
      cancel_sftp_upload: () => Promise.reject("Transfer not found"),
    }).invoke as typeof platform.invoke;
    await menuItem("a.txt", "Télécharger");
    await waitFor(() => expect(cards()).toContainEqual(["a.txt", "active"]));
    const cancelButtons = await screen.findAllByTitle("Annuler le transfert");
    await click(cancelButtons[0] as HTMLElement);
    await screen.findByText("Impossible d'annuler le transfert: Transfer not found");
    expect(cards()).toContainEqual(["a.txt", "active"]);
  });

  it("uploads a folder file by file after creating its remote folders, under its group header", async () => {
    const uploads: ReturnType<typeof deferred<number>>[] = [];
    const { backend } = start({
      list_folder_files_recursively: ({ localFolderPath, remoteFolderPath }) =>
        localFolderPath === "/tmp/empty"
          ? []
          : [
              {
                local_path: "/tmp/site/a.txt",
                remote_path: `${remoteFolderPath}/a.txt`,
                relative_path: "a.txt",
                size: 3,
              },
              {
                local_path: "/tmp/site/css/main.css",
                remote_path: `${remoteFolderPath}/css/main.css`,
                relative_path: "css/main.css",
                size: 5,
              },
            ],
      sftp_create_directories_recursive: () => null,
      sftp_upload_file: () => {
        const pending = deferred<number>();
        uploads.push(pending);
        return pending.promise;
      },
    });
    await waitFor(() => expect(names()).toHaveLength(3));
    platform.openDialog.mockResolvedValue(["/tmp/site", "/tmp/empty"]);
    await uploadMenu("Dossiers");
    expect(platform.openDialog).toHaveBeenCalledWith({ multiple: true, directory: true });
    await screen.findByText("Le dossier empty est vide");
    await waitFor(() => expect(backend.called("sftp_upload_file")).toHaveLength(1));
    expect(backend.called("list_folder_files_recursively")).toEqual([
      { localFolderPath: "/tmp/site", remoteFolderPath: "/home/me/site" },
      { localFolderPath: "/tmp/empty", remoteFolderPath: "/home/me/empty" },
    ]);
    expect(backend.called("sftp_create_directories_recursive")).toEqual([
      { sftpId: 4, paths: ["/home", "/home/me", "/home/me/site", "/home/me/site/css"] },
    ]);
    expect(await screen.findByText("📁 site")).toBeTruthy();
    expect(screen.getByText("(0/2)")).toBeTruthy();
    expect(cards()).toEqual([
      ["a.txt", "pending"],
      ["css/main.css", "pending"],
    ]);
    // The next file moves up into the place the finished one was drawn in, not a new element.
    const firstPlace = document.querySelector("[data-index='1']");
    expect(firstPlace?.querySelector("[data-transfer-id]")?.textContent).toContain("a.txt");
    await act(async () => uploads[0]?.resolve(3));
    await waitFor(() => expect(backend.called("sftp_upload_file")).toHaveLength(2));
    expect(backend.called("sftp_upload_file")[1]).toMatchObject({
      localPath: "/tmp/site/css/main.css",
      remotePath: "/home/me/site/css/main.css",
    });
    expect(await screen.findByText("(1/2)")).toBeTruthy();
    expect(document.querySelector("[data-index='1']")).toBe(firstPlace);
    expect(firstPlace?.querySelector("[data-transfer-id]")?.textContent).toContain("css/main.css");
    const listings = backend.called("list_sftp_directory").length;
    await act(async () => uploads[1]?.resolve(5));
    await waitFor(() => expect(backend.called("list_sftp_directory")).toHaveLength(listings + 1));
    await waitFor(() => expect(screen.queryByText("Transferts en cours")).toBeNull());
  });

  it("takes drops only while its tab is displayed, into the current directory", async () => {
    const { backend, view } = start(
      {
        get_path_metadata: ({ path }) => {
          if (path === "/gone") throw "Failed to get metadata: No such file or directory (os error 2)";
          return { is_dir: false, is_file: true };
        },
        sftp_upload_file: () => 0,
      },
      { isActive: false },
    );
    await waitFor(() => expect(names()).toHaveLength(3));
    await emit("tavro://drag-enter", { paths: ["/tmp/x"] });
    expect(screen.queryByText("Déposer les fichiers ici")).toBeNull();
    await emit("tavro://drag-drop", { paths: ["/tmp/x"] });
    expect(backend.called("get_path_metadata")).toEqual([]);

    view.rerender(
      <MantineProvider theme={theme} defaultColorScheme="dark" env="test">
        <Notifications />
        <SftpPanel sftpId={4} fullscreenContainer={null} isActive focusTerminal={() => {}} />
      </MantineProvider>,
    );
    await emit("tavro://drag-enter", { paths: ["/tmp/x"] });
    expect(screen.getByText("Déposer les fichiers ici")).toBeTruthy();
    await emit("tavro://drag-leave", null);
    expect(screen.queryByText("Déposer les fichiers ici")).toBeNull();
    await emit("tavro://drag-drop", { paths: ["/gone", "/tmp/x"] });
    await screen.findByText(
      "Impossible de traiter le fichier: Failed to get metadata: No such file or directory (os error 2)",
    );
    await waitFor(() => expect(backend.called("sftp_upload_file")).toHaveLength(1));
    expect(backend.called("sftp_upload_file")[0]).toMatchObject({ localPath: "/tmp/x", remotePath: "/home/me/x" });
  });

  it("downloads to the chosen path, offering only the last component of the server's name", async () => {
    const odd = file("/home/me", "a/../../report.txt", { path: "/home/me/odd", size: 10 });
    tree["/home/me/b"] = [odd];
    const { backend } = start({ sftp_download_file: () => Promise.reject("Failed to open remote file") });
    await waitFor(() => expect(names()).toHaveLength(3));
    await act(async () => void fireEvent.doubleClick(row("b")));
    await waitFor(() => expect(names()).toEqual(["a/../../report.txt"]));
    platform.saveDialog.mockResolvedValueOnce(null);
    await menuItem("a/../../report.txt", "Télécharger");
    expect(platform.saveDialog).toHaveBeenCalledWith({ defaultPath: "report.txt" });
    expect(backend.called("sftp_download_file")).toEqual([]);

    platform.saveDialog.mockResolvedValueOnce("/tmp/saved");
    await menuItem("a/../../report.txt", "Télécharger");
    await waitFor(() => expect(cards()).toEqual([["a/../../report.txt", "error"]]));
    expect(backend.called("sftp_download_file")).toEqual([
      { sftpId: 4, remotePath: "/home/me/odd", localPath: "/tmp/saved" },
    ]);
    expect(screen.getByText("Failed to open remote file")).toBeTruthy();
    tree["/home/me/b"] = [];
  });
});
