import { notifications } from "@mantine/notifications";
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { errorText } from "@/error-text";
import type { FileEntry } from "@/records";
import * as api from "@/sftp/api";
import { baseName, childPath, foldersAbove, safeDefaultName } from "@/sftp/paths";
import { TransferStore } from "@/sftp/transfer-store";
import { nextTransferId, readUploadProgress } from "@/sftp/transfers";

const CANCELLED_BY_USER = "Transfer cancelled by user";
const PICKER_REFUSED = "Permission refusée pour ouvrir le sélecteur de fichier.";

const isPermissionError = (text: string) => text.includes("not allowed") || text.includes("Permission");

function toast(title: string, message: string, color: string): void {
  notifications.show({ title, message, color });
}

// Registers a listener for the panel's lifetime; one that arrives after the
// unmount is removed at once.
function useEventListener(event: string, handler: (payload: unknown) => void): void {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => {
    let gone = false;
    let stop: api.UnlistenFn | null = null;
    api
      .listenTo(event, (payload) => {
        if (!gone) current.current(payload);
      })
      .then((unlisten) => {
        if (gone) void unlisten().catch(() => {});
        else stop = unlisten;
      })
      .catch((err: unknown) => console.error(`Failed to listen to ${event}:`, err));
    return () => {
      gone = true;
      if (stop) stop().catch((err: unknown) => console.error(`Failed to unlisten ${event}:`, err));
    };
  }, [event]);
}

interface TransferOptions {
  sftpId: number;
  isActive: boolean;
  currentPathRef: RefObject<string>;
  loadDirectory: (path: string) => Promise<void>;
}

export function useTransfers({ sftpId, isActive, currentPathRef, loadDirectory }: TransferOptions) {
  // Outside React's state: a change of one item redraws only what shows it.
  const [transfers] = useState(() => new TransferStore());
  const [dragOver, setDragOver] = useState(false);
  // Uploads whose cancel button was pressed: their cards keep the figure shown at the press, which
  // the upload stops within its requests in flight of.
  const stopping = useRef(new Set<string>());
  const active = useRef(isActive);
  active.current = isActive;

  const uploadFile = useCallback(
    async (localPath: string, id: string, remotePath?: string) => {
      const name = baseName(localPath);
      const startedIn = currentPathRef.current;
      try {
        await api.uploadFile(sftpId, id, localPath, remotePath ?? childPath(startedIn, name));
        transfers.complete(id);
        if (remotePath === undefined) await loadDirectory(startedIn);
      } catch (err) {
        const text = errorText(err);
        if (text.includes(CANCELLED_BY_USER) || transfers.get(id)?.status === "cancelled") {
          transfers.cancel(id);
          return;
        }
        console.error("Upload file failed:", err);
        transfers.fail(id, text);
        toast("Erreur", `Échec de l'upload de ${name}: ${text}`, "red");
      }
    },
    [sftpId, transfers, currentPathRef, loadDirectory],
  );

  const startFileUpload = useCallback(
    (localPath: string) => {
      const id = nextTransferId();
      transfers.add([{ id, type: "upload", fileName: baseName(localPath), progress: 0, total: 0, status: "pending" }]);
      void uploadFile(localPath, id);
    },
    [transfers, uploadFile],
  );

  const uploadFolder = useCallback(
    async (localFolder: string) => {
      const name = baseName(localFolder);
      const startedIn = currentPathRef.current;
      let files: api.LocalFile[];
      try {
        files = await api.listFolderFiles(localFolder, childPath(startedIn, name));
        if (files.length === 0) {
          toast("Information", `Le dossier ${name} est vide`, "blue");
          return;
        }
        await api.createDirectoriesRecursive(sftpId, foldersAbove(files.map((file) => file.remote_path)));
      } catch (err) {
        console.error("Failed to upload folder:", err);
        toast("Erreur", `Échec de l'upload du dossier ${name}: ${errorText(err)}`, "red");
        return;
      }
      const queued = files.map((file) => ({ file, id: nextTransferId() }));
      transfers.add(
        queued.map(({ file, id }) => ({
          id,
          type: "upload",
          fileName: file.relative_path,
          progress: 0,
          total: file.size,
          status: "pending",
          folderName: name,
        })),
      );
      for (const { file, id } of queued) await uploadFile(file.local_path, id, file.remote_path);
      await loadDirectory(startedIn);
    },
    [sftpId, transfers, currentPathRef, uploadFile, loadDirectory],
  );

  const pickFiles = useCallback(async () => {
    let paths: string[];
    try {
      paths = await api.pickLocalFiles();
    } catch (err) {
      console.error("Upload files failed:", err);
      if (isPermissionError(errorText(err))) toast("Erreur de permission", PICKER_REFUSED, "red");
      return;
    }
    paths.forEach(startFileUpload);
  }, [startFileUpload]);

  const pickFolders = useCallback(async () => {
    let paths: string[];
    try {
      paths = await api.pickLocalFolders();
    } catch (err) {
      console.error("Upload folders failed:", err);
      toast("Erreur", `Échec de l'upload du dossier: ${errorText(err)}`, "red");
      return;
    }
    for (const path of paths) void uploadFolder(path);
  }, [uploadFolder]);

  const handleDrop = useCallback(
    async (paths: string[]) => {
      for (const path of paths) {
        try {
          const metadata = await api.getPathMetadata(path);
          if (metadata.is_dir) void uploadFolder(path);
          else startFileUpload(path);
        } catch (err) {
          toast("Erreur", `Impossible de traiter le fichier: ${errorText(err)}`, "red");
        }
      }
    },
    [uploadFolder, startFileUpload],
  );

  const downloadFile = useCallback(
    async (entry: FileEntry) => {
      let id: string | null = null;
      try {
        const target = await api.pickSaveTarget(safeDefaultName(entry.name));
        if (target === null) return;
        const newId = nextTransferId();
        id = newId;
        transfers.add([
          { id: newId, type: "download", fileName: entry.name, progress: 0, total: entry.size, status: "active" },
        ]);
        await api.downloadFile(sftpId, entry.path, target);
        transfers.complete(newId, entry.size);
      } catch (err) {
        console.error("Download failed:", err);
        const text = errorText(err);
        const failedId = id;
        if (failedId !== null) transfers.fail(failedId, text);
        if (isPermissionError(text)) {
          toast(
            "Erreur de permission",
            `${PICKER_REFUSED} Vérifiez la configuration des permissions de la fenêtre.`,
            "red",
          );
        }
      }
    },
    [sftpId, transfers],
  );

  const cancelTransfer = useCallback(
    async (id: string) => {
      stopping.current.add(id);
      try {
        await api.cancelUpload(id);
        transfers.cancel(id);
      } catch (err) {
        stopping.current.delete(id);
        console.error("Failed to cancel transfer:", err);
        toast("Erreur", `Impossible d'annuler le transfert: ${errorText(err)}`, "red");
      }
    },
    [transfers],
  );

  // A fast upload sends an event per chunk: the store takes each, the section draws the latest.
  useEventListener(api.UPLOAD_PROGRESS, (payload) => {
    const event = readUploadProgress(payload);
    if (!event || stopping.current.has(event.transferId)) return;
    transfers.progress(event);
  });

  // Only the panel on display takes part in drags and drops.
  const onDrag = (over: boolean) => () => {
    if (active.current) setDragOver(over);
  };
  useEventListener(api.DRAG_ENTER, onDrag(true));
  useEventListener(api.DRAG_OVER, onDrag(true));
  useEventListener(api.DRAG_LEAVE, onDrag(false));
  useEventListener(api.DRAG_DROP, (payload) => {
    if (!active.current) return;
    setDragOver(false);
    const paths = api.dragPaths(payload);
    if (paths.length > 0) void handleDrop(paths);
  });
  useEffect(() => {
    if (!isActive) setDragOver(false);
  }, [isActive]);

  return { transfers, dragOver, pickFiles, pickFolders, downloadFile, cancelTransfer };
}
