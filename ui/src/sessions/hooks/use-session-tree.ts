import { useEffect, useState } from "react";
import { errorText } from "@/error-text";
import { notifyError, notifySuccess } from "@/notify";
import type { Folder, SshSession } from "@/records";
import * as api from "@/sessions/api";
import { useFolderNameDialog } from "@/sessions/hooks/use-folder-name-dialog";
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

// The open folders after a click, and the list it was made on.
interface FlippedFolders {
  of: readonly Folder[];
  open: ReadonlySet<number>;
}

const expandedIn = (folders: readonly Folder[]): ReadonlySet<number> =>
  new Set(folders.filter((folder) => folder.is_expanded).map((folder) => folder.id));

export function useSessionTree(sessions: SshSession[], folders: Folder[], onReload: () => void) {
  const [hostname, setHostname] = useState(DEFAULT_HOSTNAME);
  const [flipped, setFlipped] = useState<FlippedFolders | null>(null);
  const [sessionDrop, setSessionDrop] = useState<DroppedOrder<SshSession> | null>(null);
  const [folderDrop, setFolderDrop] = useState<DroppedOrder<Folder> | null>(null);
  const [activeDrag, setActiveDrag] = useState<DragId | null>(null);

  const newFolder = useFolderNameDialog<null>({
    check: (_, text) => checkNewFolderName(text, folders),
    send: (_, name) => api.createFolder(name),
    success: "Dossier créé avec succès",
    onSent: onReload,
  });
  const renaming = useFolderNameDialog<Folder>({
    check: (folder, text) => checkFolderRename(folder, text, folders),
    send: (folder, name) => api.renameFolder(folder.id, name),
    success: "Dossier renommé avec succès",
    onSent: onReload,
  });

  useEffect(() => {
    api.getHostname().then(setHostname, (err: unknown) => console.error("Failed to get hostname:", err));
  }, []);

  // Folders stand open or closed as the host loaded them; a click flips one until the host loads
  // the next list.
  const expandedAfter = (flip: FlippedFolders | null) => (flip?.of === folders ? flip.open : expandedIn(folders));
  const expanded = expandedAfter(flipped);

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
    setFlipped((current) => {
      const next = new Set(expandedAfter(current));
      if (open) next.add(folderId);
      else next.delete(folderId);
      return { of: folders, open: next };
    });
    api
      .toggleFolderExpanded(folderId, open)
      .catch((err: unknown) => console.error("Failed to save folder state:", err));
  };

  const deleteFolder = async (folder: Folder) => {
    if (sessions.some((session) => session.folder_id === folder.id)) {
      return notifyError("Impossible de supprimer un dossier contenant des sessions");
    }
    await changeThenReload(() => api.deleteFolder(folder.id), "Dossier supprimé");
  };

  const deleteSession = (session: SshSession) =>
    changeThenReload(() => api.deleteSession(session.id), "Session supprimée");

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
    newFolder,
    renaming,
    deleteFolder,
    deleteSession,
    duplicateSession,
  };
}
