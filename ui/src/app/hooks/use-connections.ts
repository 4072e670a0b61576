import { notifications } from "@mantine/notifications";
import { useCallback, useRef, useState, type RefObject } from "react";
import * as api from "@/app/api";
import {
  closeTab,
  emptyRegistry,
  openTab,
  selectTab,
  sftpClosed,
  sftpIdOf,
  sftpOpened,
  sftpToggleTarget,
  type Registry,
} from "@/app/connection-registry";
import { errorText } from "@/error-text";
import type { SshSession } from "@/records";

function showFailure(title: string, message: string): void {
  notifications.show({ title, message, color: "red" });
}

// The registry of open tabs and their SFTP sessions. Every change is computed
// from the latest registry, held in a ref, never from a value read before an
// await; the state copy only draws it.
export function useConnections(sessionsRef: RefObject<SshSession[]>) {
  const [registry, setRegistry] = useState<Registry>(emptyRegistry);
  const latest = useRef<Registry>(emptyRegistry);
  // Checked and updated synchronously, so a second double-click during a
  // pending connect of the same session starts nothing.
  const connecting = useRef(new Set<number>());

  const commit = useCallback((next: Registry) => {
    latest.current = next;
    setRegistry(next);
  }, []);

  const connect = useCallback(
    async (sessionId: number) => {
      if (connecting.current.has(sessionId)) return;
      connecting.current.add(sessionId);
      try {
        const session = sessionsRef.current.find((candidate) => candidate.id === sessionId);
        if (!session) throw new Error("Session not found");
        const connectionId =
          session.session_type === "local" ? await api.connectLocal() : await api.connectSsh(sessionId);
        commit(openTab(latest.current, connectionId, sessionId));
      } catch (err) {
        console.error("Connection failed:", err);
        showFailure("Erreur de connexion", errorText(err));
      } finally {
        connecting.current.delete(sessionId);
      }
    },
    [commit, sessionsRef],
  );

  const selectConnection = useCallback(
    (connectionId: string) => commit(selectTab(latest.current, connectionId)),
    [commit],
  );

  // The tab goes at once; its SFTP session and its connection or shell end behind it, since nothing
  // could reach them again.
  const closeConnection = useCallback(
    (connectionId: string) => {
      const sftpId = sftpIdOf(latest.current, connectionId);
      if (sftpId !== null) {
        api.closeSftpSession(sftpId).catch((err: unknown) => console.error("Failed to close SFTP:", err));
      }
      api.closeTerminal(connectionId).catch((err: unknown) => console.error("Failed to close connection:", err));
      commit(closeTab(latest.current, connectionId));
    },
    [commit],
  );

  const toggleSftp = useCallback(
    async (sessionId: number, open: boolean) => {
      const connectionId = sftpToggleTarget(latest.current, sessionId);
      if (connectionId === null) {
        showFailure("Erreur", "Aucune connexion SSH active trouvée");
        return;
      }
      if (open) {
        let sftpId: number;
        try {
          sftpId = await api.startSftpSession(sessionId);
        } catch (err) {
          console.error("SFTP connection failed:", err);
          showFailure("Erreur SFTP", errorText(err));
          return;
        }
        const { registry: next, kept } = sftpOpened(latest.current, connectionId, sftpId);
        if (kept) {
          commit(next);
        } else {
          // Its tab has gone or already has one: nothing would ever close this session.
          api.closeSftpSession(sftpId).catch((err: unknown) => console.error("Failed to close SFTP:", err));
        }
        return;
      }
      const sftpId = sftpIdOf(latest.current, connectionId);
      if (sftpId === null) return;
      try {
        await api.closeSftpSession(sftpId);
      } catch (err) {
        console.error("Failed to close SFTP:", err);
        return;
      }
      commit(sftpClosed(latest.current, connectionId, sftpId));
    },
    [commit],
  );

  return { registry, connect, selectConnection, closeConnection, toggleSftp };
}
