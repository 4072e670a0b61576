export type TransferStatus = "pending" | "active" | "completed" | "error" | "cancelled";

export interface TransferItem {
  id: string;
  type: "upload" | "download";
  fileName: string;
  progress: number;
  total: number;
  status: TransferStatus;
  error?: string;
  currentFile?: string;
  folderName?: string;
}

export interface UploadProgress {
  transferId: string;
  uploaded: number;
  total: number;
  currentFile?: string;
}

// One counter for every panel of the page, so no two transfers share an id.
let transferCounter = 0;

export function nextTransferId(): string {
  return `transfer-${transferCounter++}`;
}

export function readUploadProgress(payload: unknown): UploadProgress | null {
  if (typeof payload !== "object" || payload === null) return null;
  const { transferId, uploaded, total, currentFile } = payload as Record<string, unknown>;
  if (typeof transferId !== "string" || typeof uploaded !== "number" || typeof total !== "number") return null;
  return typeof currentFile === "string" ? { transferId, uploaded, total, currentFile } : { transferId, uploaded, total };
}

const isRunning = (item: TransferItem) => item.status === "pending" || item.status === "active";

function update(items: readonly TransferItem[], id: string, change: (item: TransferItem) => TransferItem): TransferItem[] {
  return items.map((item) => (item.id === id ? change(item) : item));
}

// Progress arrives throttled, so it may be applied after its upload has ended:
// only a running item takes it, and a finished one keeps its state. The list
// stays the same object when no item of it is concerned.
export function applyProgress(items: TransferItem[], events: ReadonlyMap<string, UploadProgress>): TransferItem[] {
  if (!items.some((item) => isRunning(item) && events.has(item.id))) return items;
  return items.map((item) => {
    const event = events.get(item.id);
    if (!event || !isRunning(item)) return item;
    return { ...item, progress: event.uploaded, total: event.total, status: "active", currentFile: event.currentFile };
  });
}

// A cancelled item stays cancelled, even when its upload still completes.
export function markCompleted(items: readonly TransferItem[], id: string, progress?: number): TransferItem[] {
  return update(items, id, (item) =>
    item.status === "cancelled" ? item : { ...item, status: "completed", progress: progress ?? item.progress },
  );
}

export function markFailed(items: readonly TransferItem[], id: string, error: string): TransferItem[] {
  return update(items, id, (item) => ({ ...item, status: "error", error }));
}

export function markCancelled(items: readonly TransferItem[], id: string): TransferItem[] {
  return update(items, id, (item) => ({ ...item, status: "cancelled" }));
}

export interface TransferGroup {
  // null for single files, shown without a header.
  folderName: string | null;
  items: TransferItem[];
  finished: number;
  count: number;
}

const SINGLE_FILES = "files";

const isFinished = (item: TransferItem) =>
  item.status === "completed" || (item.status === "active" && item.progress === item.total);

// The unfinished items by folder, groups in the order of their first item; the
// header counts take every item of the folder, completed ones included.
export function unfinishedGroups(items: readonly TransferItem[]): TransferGroup[] {
  const groups = new Map<string, TransferGroup>();
  for (const item of items) {
    if (item.status === "completed") continue;
    const key = item.folderName ?? SINGLE_FILES;
    let group = groups.get(key);
    if (!group) {
      const ofFolder = items.filter((other) => (other.folderName ?? SINGLE_FILES) === key);
      group = {
        folderName: key === SINGLE_FILES ? null : key,
        items: [],
        finished: ofFolder.filter(isFinished).length,
        count: ofFolder.length,
      };
      groups.set(key, group);
    }
    group.items.push(item);
  }
  return [...groups.values()];
}

export function percentOf(item: TransferItem): number {
  return item.total > 0 ? Math.round((item.progress / item.total) * 100) : 0;
}

export function statusText(item: TransferItem): string {
  switch (item.status) {
    case "error":
      return "Erreur";
    case "cancelled":
      return "Annulé";
    case "pending":
      return "En attente...";
    case "active":
      return `${percentOf(item)}%`;
    case "completed":
      return "";
  }
}
