import { useEffect, useRef, useState } from "react";
import { errorText } from "@/error-text";
import { notifyError, notifySuccess } from "@/notify";
import type { Folder, SshSession } from "@/records";
import * as api from "@/sessions/api";
import {
  checkFolderRename,
  checkNewFolderName,
  dropAction,
  duplicateName,
  orderPairs,
  type DragId,
} from "@/sessions/tree-order";

// Until get_hostname answers, and for good when it fails.
export const DEFAULT_HOSTNAME = "localhost";

const failed = (err: unknown) => notifyError(errorText(err));
const orderNotSaved = (err: unknown) => notifyError(`Impossible de sauvegarder l'ordre: ${errorText(err)}`);

// The order a drop gave, and the list it was given on.
interface DroppedOrder<T> {
  of: readonly T[];
  order: number[];
}

export function useSessionTree(sessions: SshSession[], folders: Folder[], onReload: () => void) {
  const [hostname, setHostname] = useState(DEFAULT_HOSTNAME);
  const [expanded, setExpanded] = useState<ReadonlySet<number>>(new Set());
  const [sessionDrop, setSessionDrop] = useState<DroppedOrder<SshSession> | null>(null);
  const [folderDrop, setFolderDrop] = useState<DroppedOrder<Folder> | null>(null);
  const [activeDrag, setActiveDrag] = useState<DragId | null>(null);

  const [folderDialogOpen, setFolderDialogOpen] = useState(false);
  const [newFolderName, setNewFolderName] = useState("");
  const [creating, setCreating] = useState(false);
  // Enter in the input still reaches a create or a rename that runs.
  const createRunning = useRef(false);
  const renameRunning = useRef(false);
  // Counts the closes of each dialog: an answer that comes after a close leaves
  // the dialog opened since then as it is.
  const folderDialogCloses = useRef(0);
  const renameCloses = useRef(0);
  const [folderToRename, setFolderToRename] = useState<Folder | null>(null);
  const [renameText, setRenameText] = useState("");

  useEffect(() => {
    api.getHostname().then(setHostname, (err: unknown) => console.error("Failed to get hostname:", err));
  }, []);

  useEffect(() => {
    setExpanded(new Set(folders.filter((folder) => folder.is_expanded).map((folder) => folder.id)));
  }, [folders]);

  // A list from the host stands in the order the back end answers, which is the stored one, from
  // its first draw: a new row (display order 0) stands where the next login will show it. A drop
  // reorders the list it was made on until the host loads the next.
  const sessionOrder = sessionDrop?.of === sessions ? sessionDrop.order : sessions.map((session) => session.id);
  const folderOrder = folderDrop?.of === folders ? folderDrop.order : folders.map((folder) => folder.id);

  // A change of the store: its toast, then the host reloads both lists.
  const changeThenReload = async (change: () => Promise<unknown>, success: string) => {
    try {
      await change();
      notifySuccess(success);
      onReload();
    } catch (err) {
      failed(err);
    }
  };

  const toggleFolder = (folderId: number) => {
    const open = !expanded.has(folderId);
    setExpanded((current) => {
      const next = new Set(current);
      if (open) next.add(folderId);
      else next.delete(folderId);
      return next;
    });
    api.toggleFolderExpanded(folderId, open).catch((err: unknown) => console.error("Failed to save folder state:", err));
  };

  const closeFolderDialog = () => {
    folderDialogCloses.current += 1;
    setFolderDialogOpen(false);
    setNewFolderName("");
  };

  const createFolder = async () => {
    if (createRunning.current) return;
    const refusal = checkNewFolderName(newFolderName, folders);
    if (refusal !== null) return notifyError(refusal);
    createRunning.current = true;
    setCreating(true);
    const closes = folderDialogCloses.current;
    try {
      await api.createFolder(newFolderName.trim());
      if (folderDialogCloses.current === closes) closeFolderDialog();
      notifySuccess("Dossier créé avec succès");
      onReload();
    } catch (err) {
      failed(err);
    } finally {
      createRunning.current = false;
      setCreating(false);
    }
  };

  const startRename = (folder: Folder) => {
    setFolderToRename(folder);
    setRenameText(folder.name);
  };

  const closeRename = () => {
    renameCloses.current += 1;
    setFolderToRename(null);
    setRenameText("");
  };

  const renameFolder = async () => {
    const folder = folderToRename;
    if (renameRunning.current) return;
    const refusal = checkFolderRename(folder, renameText, folders);
    if (refusal !== null) return notifyError(refusal);
    if (folder === null) return;
    renameRunning.current = true;
    const closes = renameCloses.current;
    try {
      await api.renameFolder(folder.id, renameText.trim());
      if (renameCloses.current === closes) closeRename();
      notifySuccess("Dossier renommé avec succès");
      onReload();
    } catch (err) {
      failed(err);
    } finally {
      renameRunning.current = false;
    }
  };

  const deleteFolder = async (folder: Folder) => {
    if (sessions.some((session) => session.folder_id === folder.id)) {
      return notifyError("Impossible de supprimer un dossier contenant des sessions");
    }
    await changeThenReload(() => api.deleteFolder(folder.id), "Dossier supprimé");
  };

  const deleteSession = (session: SshSession) => changeThenReload(() => api.deleteSession(session.id), "Session supprimée");

  const duplicateSession = async (session: SshSession) => {
    const name = duplicateName(session.name, sessions);
    await changeThenReload(
      () =>
        api.saveSession({
        name,
        sessionType: session.session_type || "ssh",
        host: session.host,
        port: session.port,
        username: session.username,
        authType: session.auth_type,
        password: null,
        key: null,
        passphrase: null,
        description: session.description,
        folderId: session.folder_id,
      }),
      `Session "${name}" créée`,
    );
  };

  const endDrag = async (active: DragId, over: DragId | null) => {
    setActiveDrag(null);
    const action = dropAction(active, over, sessions, sessionOrder, folderOrder);
    switch (action.kind) {
      case "none":
        return;
      case "folders-order":
        setFolderDrop({ of: folders, order: action.order });
        return api.updateFoldersOrder(orderPairs(action.order)).catch(orderNotSaved);
      case "sessions-order":
        setSessionDrop({ of: sessions, order: action.order });
        return api.updateSessionsOrder(orderPairs(action.order)).catch(orderNotSaved);
      case "move":
        return changeThenReload(
          () => api.moveSessionToFolder(action.sessionId, action.folderId),
          action.folderId === null ? "Session déplacée à la racine" : "Session déplacée dans le dossier",
        );
    }
  };

  return {
    hostname,
    expanded,
    sessionOrder,
    folderOrder,
    activeDrag,
    setActiveDrag,
    endDrag,
    toggleFolder,
    folderDialog: {
      open: folderDialogOpen,
      setOpen: setFolderDialogOpen,
      name: newFolderName,
      setName: setNewFolderName,
      creating,
      close: closeFolderDialog,
      create: createFolder,
    },
    renameDialog: { folder: folderToRename, text: renameText, setText: setRenameText, start: startRename, close: closeRename, rename: renameFolder },
    deleteFolder,
    deleteSession,
    duplicateSession,
  };
}
