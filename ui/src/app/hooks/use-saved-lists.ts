import { notifications } from "@mantine/notifications";
import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "@/app/api";
import type { Folder, SshSession } from "@/records";

// The latest request wins: each load takes a number, and only the answer to the latest one asked
// for is shown, so an older answer that arrives late cannot replace a newer list.
function useLatestRequest() {
  const asked = useRef(0);
  return useCallback(() => {
    const mine = ++asked.current;
    return () => asked.current === mine;
  }, []);
}

// The saved sessions and top-level folders. A failed load keeps the list it had.
export function useSavedLists() {
  const [sessions, setSessions] = useState<SshSession[]>([]);
  const [folders, setFolders] = useState<Folder[]>([]);
  // A connect looks the session up in the latest list, not the one it was rendered with.
  const sessionsRef = useRef<SshSession[]>(sessions);
  const askSessions = useLatestRequest();
  const askFolders = useLatestRequest();

  const loadSessions = useCallback(async () => {
    const isLatest = askSessions();
    try {
      const list = await api.getSessions();
      if (!isLatest()) return;
      sessionsRef.current = list;
      setSessions(list);
    } catch (err) {
      console.error("Failed to load sessions:", err);
      notifications.show({ title: "Erreur", message: "Impossible de charger les sessions", color: "red" });
    }
  }, [askSessions]);

  const loadFolders = useCallback(async () => {
    const isLatest = askFolders();
    try {
      const list = await api.getRootFolders();
      if (isLatest()) setFolders(list);
    } catch (err) {
      console.error("Failed to load folders:", err);
    }
  }, [askFolders]);

  const reloadBoth = useCallback(() => {
    void loadSessions();
    void loadFolders();
  }, [loadSessions, loadFolders]);

  // After an import the sessions are in place before the folders are asked for.
  const reloadInTurn = useCallback(async () => {
    await loadSessions();
    await loadFolders();
  }, [loadSessions, loadFolders]);

  useEffect(reloadBoth, [reloadBoth]);

  return { sessions, folders, sessionsRef, reloadBoth, reloadInTurn };
}
