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
  return typeof currentFile === "string"
    ? { transferId, uploaded, total, currentFile }
    : { transferId, uploaded, total };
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
