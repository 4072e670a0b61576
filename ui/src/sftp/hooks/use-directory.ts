import { useCallback, useEffect, useRef, useState } from "react";
import type { FileEntry } from "@/records";
import * as api from "@/sftp/api";
import { sortEntries } from "@/sftp/paths";

// The remote directory shown. `currentPath` changes only when a listing of the
// new directory succeeds; of two overlapping listings the one answered last wins.
export function useDirectory(sftpId: number) {
  const [currentPath, setCurrentPath] = useState("");
  const [homePath, setHomePath] = useState("");
  const [entries, setEntries] = useState<FileEntry[]>([]);
  const [loading, setLoading] = useState(false);
  // Read by transfers and drops that outlive the render that started them.
  const currentPathRef = useRef("");

  const loadDirectory = useCallback(
    async (path: string) => {
      setLoading(true);
      try {
        const listed = await api.listDirectory(sftpId, path);
        setEntries(sortEntries(listed));
        currentPathRef.current = path;
        setCurrentPath(path);
      } catch (err) {
        console.error("Failed to list directory:", err);
      } finally {
        setLoading(false);
      }
    },
    [sftpId],
  );

  const refresh = useCallback(() => loadDirectory(currentPathRef.current), [loadDirectory]);

  useEffect(() => {
    let home = "/";
    api
      .getHomeDirectory(sftpId)
      .then((answer) => (home = answer))
      .catch((err: unknown) => console.error("Failed to get home directory:", err))
      .finally(() => {
        setHomePath(home);
        currentPathRef.current = home;
        setCurrentPath(home);
        void loadDirectory(home);
      });
  }, [sftpId, loadDirectory]);

  return { currentPath, currentPathRef, homePath, entries, loading, loadDirectory, refresh };
}
