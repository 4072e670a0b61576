import { notifications } from "@mantine/notifications";
import { useState, type RefObject } from "react";
import type { FileEntry } from "@/records";
import * as api from "@/sftp/api";
import { formatPermissions, parseOctalMode } from "@/sftp/format";
import { textToSave, toEditorText } from "@/sftp/line-breaks";
import { childPath } from "@/sftp/paths";

export const UNSAVED_EDITS_QUESTION = "Les modifications non sauvegardées seront perdues. Fermer l'éditeur ?";

const toast = (title: string, message: string, color: string) => notifications.show({ title, message, color });
const failed = (message: string) => toast("Erreur", message, "red");
const succeeded = (message: string) => toast("Succès", message, "green");

export interface TextDialog {
  opened: boolean;
  text: string;
}

export interface DialogControls extends TextDialog {
  open: () => void;
  setText: (text: string) => void;
  cancel: () => void;
  dismiss: () => void;
  submit: () => void;
}

const closedDialog: TextDialog = { opened: false, text: "" };

export interface EditedFile {
  path: string;
  name: string;
  content: string;
  // The text as the editor first showed it: what differs from it is unsaved.
  shown: string;
}

interface ActionOptions {
  sftpId: number;
  currentPathRef: RefObject<string>;
  entries: readonly FileEntry[];
  refresh: () => Promise<void>;
}

// The four dialogs, the editor and the entry actions of one panel.
export function useEntryActions({ sftpId, currentPathRef, entries, refresh }: ActionOptions) {
  const [selected, setSelected] = useState<FileEntry | null>(null);
  const [rename, setRename] = useState(closedDialog);
  const [newFolder, setNewFolder] = useState(closedDialog);
  const [newFile, setNewFile] = useState(closedDialog);
  const [permissions, setPermissions] = useState(closedDialog);
  const [editedFile, setEditedFile] = useState<EditedFile | null>(null);
  const [editorOpened, setEditorOpened] = useState(false);
  const [editorText, setEditorText] = useState("");

  const here = (name: string) => childPath(currentPathRef.current, name);

  const deleteEntry = async (entry: FileEntry) => {
    try {
      await api.deleteEntry(sftpId, entry.path, entry.is_directory);
      void refresh();
      succeeded(`"${entry.name}" supprimé`);
    } catch (err) {
      console.error("Delete failed:", err);
      failed("Impossible de supprimer");
    }
  };

  const openRename = (entry: FileEntry) => {
    setSelected(entry);
    setRename({ opened: true, text: entry.name });
  };

  const submitRename = async () => {
    if (!selected || rename.text === "") return;
    try {
      await api.renameEntry(sftpId, selected.path, here(rename.text));
    } catch (err) {
      console.error("Rename failed:", err);
      return;
    }
    setRename(closedDialog);
    setSelected(null);
    void refresh();
  };

  const submitNewFolder = async () => {
    if (newFolder.text === "") return;
    try {
      await api.createDirectory(sftpId, here(newFolder.text));
    } catch (err) {
      console.error("Create directory failed:", err);
      return;
    }
    setNewFolder(closedDialog);
    void refresh();
  };

  // Writing an empty text would empty a file of that name: a name in the
  // listing is refused instead.
  const submitNewFile = async () => {
    const name = newFile.text;
    if (name === "") return;
    try {
      if (entries.some((entry) => entry.name === name)) throw `"${name}" already exists`;
      await api.writeFile(sftpId, here(name), "");
    } catch (err) {
      console.error("Create file failed:", err);
      failed("Impossible de créer le fichier");
      return;
    }
    setNewFile(closedDialog);
    void refresh();
    succeeded(`Fichier "${name}" créé`);
  };

  const openPermissions = (entry: FileEntry) => {
    setSelected(entry);
    setPermissions({ opened: true, text: formatPermissions(entry.permissions) });
  };

  const submitPermissions = async () => {
    if (!selected || permissions.text === "") return;
    try {
      await api.setPermissions(sftpId, selected.path, parseOctalMode(permissions.text));
    } catch (err) {
      console.error("Set permissions failed:", err);
      failed("Impossible de modifier les permissions");
      return;
    }
    setPermissions(closedDialog);
    setSelected(null);
    void refresh();
    succeeded("Permissions modifiées");
  };

  const openEditor = async (entry: FileEntry) => {
    if (entry.is_directory) return;
    try {
      const content = await api.readFile(sftpId, entry.path);
      const shown = toEditorText(content);
      setEditedFile({ path: entry.path, name: entry.name, content, shown });
      setEditorText(shown);
      setEditorOpened(true);
    } catch (err) {
      console.error("Read file failed:", err);
      failed("Impossible de lire le fichier");
    }
  };

  const closeEditor = () => {
    setEditorOpened(false);
    setEditedFile(null);
    setEditorText("");
  };

  // Escape, a click beside the dialog, its close button and "Annuler" all come here: typed text is
  // thrown away only once the user says so. WebKit's own confirm, as for a terminal's links.
  const editorChanged = editedFile !== null && editorText !== editedFile.shown;
  const leaveEditor = () => {
    if (editorChanged && !window.confirm(UNSAVED_EDITS_QUESTION)) return;
    closeEditor();
  };

  const saveEditor = async () => {
    if (!editedFile) return;
    try {
      await api.writeFile(sftpId, editedFile.path, textToSave(editedFile.content, editorText));
    } catch (err) {
      console.error("Write file failed:", err);
      failed("Impossible de sauvegarder le fichier");
      return;
    }
    closeEditor();
    void refresh();
    succeeded("Fichier sauvegardé");
  };

  // "Annuler" only closes a dialog; closing it by the modal's own means also
  // forgets its text and, for rename and permissions, the selected entry.
  const dialog = (
    state: TextDialog,
    set: (next: TextDialog | ((prev: TextDialog) => TextDialog)) => void,
    submit: () => Promise<void>,
    keepsSelection: boolean,
  ): DialogControls => ({
    ...state,
    open: () => set((prev) => ({ ...prev, opened: true })),
    setText: (text: string) => set((prev) => ({ ...prev, text })),
    cancel: () => set((prev) => ({ ...prev, opened: false })),
    dismiss: () => {
      set(closedDialog);
      if (keepsSelection) setSelected(null);
    },
    submit: () => void submit(),
  });

  return {
    deleteEntry: (entry: FileEntry) => void deleteEntry(entry),
    openRename,
    openPermissions,
    openEditor: (entry: FileEntry) => void openEditor(entry),
    rename: dialog(rename, setRename, submitRename, true),
    newFolder: dialog(newFolder, setNewFolder, submitNewFolder, false),
    newFile: dialog(newFile, setNewFile, submitNewFile, false),
    permissions: dialog(permissions, setPermissions, submitPermissions, true),
    editor: {
      opened: editorOpened,
      file: editedFile,
      text: editorText,
      setText: setEditorText,
      close: leaveEditor,
      save: () => void saveEditor(),
    },
  };
}
