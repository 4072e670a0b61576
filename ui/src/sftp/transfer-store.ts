import type { TransferItem, UploadProgress } from "@/sftp/transfers";

// One row of the progress section: a folder's header, or an unfinished transfer.
export type TransferRow =
  | { kind: "group"; key: string; folderName: string; finished: number; count: number }
  | { kind: "item"; key: string; item: TransferItem };

interface Slot {
  item: TransferItem;
  // Creation order, which is the order the section shows.
  seq: number;
  group: Group;
}

interface Group {
  key: string;
  // null for single files, shown without a header.
  folderName: string | null;
  count: number;
  finished: number;
  // The group's items that are not completed, in creation order.
  shown: Slot[];
}

const SINGLE_FILES = "files";

const isRunning = (item: TransferItem) => item.status === "pending" || item.status === "active";
const isFinished = (item: TransferItem) =>
  item.status === "completed" || (item.status === "active" && item.progress === item.total);
const isShown = (item: TransferItem) => item.status !== "completed";

// Where the slot of creation number `seq` stands, or would stand, in `slots`.
function placeOf(slots: readonly Slot[], seq: number): number {
  let low = 0;
  let high = slots.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if ((slots[middle] as Slot).seq < seq) low = middle + 1;
    else high = middle;
  }
  return low;
}

// The transfers of one panel. A folder upload adds thousands of items and then changes them one by
// one, so every change is made by id, keeps the folder counters up to date as it goes, and costs
// the same however many items wait; listeners learn that something changed, and read only the
// rows they draw.
export class TransferStore {
  private readonly slots = new Map<string, Slot>();
  private readonly groups = new Map<string, Group>();
  private readonly listeners = new Set<() => void>();
  private seq = 0;
  private version = 0;
  // The groups that show items, in the order of their first shown item; null once that may change.
  private order: Group[] | null = [];

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = (): number => this.version;

  get(id: string): TransferItem | undefined {
    return this.slots.get(id)?.item;
  }

  add(items: readonly TransferItem[]): void {
    for (const item of items) {
      const key = item.folderName ?? SINGLE_FILES;
      let group = this.groups.get(key);
      if (!group) {
        group = { key, folderName: key === SINGLE_FILES ? null : key, count: 0, finished: 0, shown: [] };
        this.groups.set(key, group);
      }
      const slot = { item, seq: this.seq++, group };
      this.slots.set(item.id, slot);
      group.count += 1;
      if (isFinished(item)) group.finished += 1;
      if (isShown(item)) {
        if (group.shown.length === 0) this.order = null;
        group.shown.push(slot);
      }
    }
    this.changed();
  }

  // An event may be delivered after its upload's answer: only a running item takes it, and a
  // finished one keeps its state.
  progress(event: UploadProgress): void {
    this.update(event.transferId, (item) =>
      isRunning(item)
        ? { ...item, progress: event.uploaded, total: event.total, status: "active", currentFile: event.currentFile }
        : item,
    );
  }

  // A cancelled item stays cancelled, even when its upload still completes.
  complete(id: string, progress?: number): void {
    this.update(id, (item) =>
      item.status === "cancelled" ? item : { ...item, status: "completed", progress: progress ?? item.progress },
    );
  }

  fail(id: string, error: string): void {
    this.update(id, (item) => ({ ...item, status: "error", error }));
  }

  cancel(id: string): void {
    this.update(id, (item) => ({ ...item, status: "cancelled" }));
  }

  // The rows of the progress section: each group that shows items, with its header unless it holds
  // single files, followed by its unfinished items.
  get rowCount(): number {
    let rows = 0;
    for (const group of this.shownGroups()) rows += group.shown.length + (group.folderName === null ? 0 : 1);
    return rows;
  }

  row(index: number): TransferRow | undefined {
    let rest = index;
    for (const group of this.shownGroups()) {
      if (group.folderName !== null) {
        if (rest === 0) {
          return {
            kind: "group",
            key: `group:${group.key}`,
            folderName: group.folderName,
            finished: group.finished,
            count: group.count,
          };
        }
        rest -= 1;
      }
      if (rest < group.shown.length) {
        const item = (group.shown[rest] as Slot).item;
        return { kind: "item", key: item.id, item };
      }
      rest -= group.shown.length;
    }
    return undefined;
  }

  private update(id: string, change: (item: TransferItem) => TransferItem): void {
    const slot = this.slots.get(id);
    if (!slot) return;
    const before = slot.item;
    const after = change(before);
    if (after === before) return;
    slot.item = after;
    const { group } = slot;
    group.finished += Number(isFinished(after)) - Number(isFinished(before));
    if (isShown(before) !== isShown(after)) {
      const place = placeOf(group.shown, slot.seq);
      if (isShown(after)) group.shown.splice(place, 0, slot);
      else group.shown.splice(place, 1);
      if (place === 0) this.order = null;
    }
    this.changed();
  }

  private shownGroups(): Group[] {
    this.order ??= [...this.groups.values()]
      .filter((group) => group.shown.length > 0)
      .sort((a, b) => (a.shown[0] as Slot).seq - (b.shown[0] as Slot).seq);
    return this.order;
  }

  private changed(): void {
    this.version += 1;
    for (const listener of this.listeners) listener();
  }
}
