import type { FileEntry } from "@/records";
import { nameOrder } from "@/sftp/name-order";

// The name is used exactly as typed: no trimming.
export function childPath(directory: string, name: string): string {
  return directory === "/" ? `/${name}` : `${directory}/${name}`;
}

export function parentPath(directory: string): string {
  const parent = directory.split("/").slice(0, -1).join("/");
  return parent === "" ? "/" : parent;
}

// The last piece of a local path, on either separator.
export function baseName(localPath: string): string {
  const name = localPath.split(/[/\\]/).pop() ?? "";
  return name === "" ? "unknown" : name;
}

// A default file name offered by the save dialog comes from the server: only its
// last component is kept, so it cannot point the dialog at another folder.
export function safeDefaultName(remoteName: string): string | undefined {
  const name = remoteName.split(/[/\\]/).pop() ?? "";
  return name === "" || name === "." || name === ".." ? undefined : name;
}

// Directories first, then by name in the page's locale order; each name is looked at once.
export function sortEntries(entries: readonly FileEntry[]): FileEntry[] {
  const order = nameOrder();
  const marked = entries.map((entry) => ({ entry, modelled: order.modelled(entry.name) }));
  marked.sort((a, b) => {
    if (a.entry.is_directory !== b.entry.is_directory) return a.entry.is_directory ? -1 : 1;
    return order.compare(a.entry.name, a.modelled, b.entry.name, b.modelled);
  });
  return marked.map(({ entry }) => entry);
}

export function visibleEntries(entries: readonly FileEntry[], showHidden: boolean): readonly FileEntry[] {
  return showHidden ? entries : entries.filter((entry) => !entry.name.startsWith("."));
}

// Every folder above each file, from the first level below the root down to the
// file's own folder, each once, in order of first appearance.
export function foldersAbove(remotePaths: readonly string[]): string[] {
  const folders = new Set<string>();
  for (const remotePath of remotePaths) {
    const parts = remotePath.split("/");
    for (let k = 1; k < parts.length; k++) {
      const folder = parts.slice(0, k + 1).join("/");
      if (folder !== remotePath) folders.add(folder);
    }
  }
  return [...folders];
}
