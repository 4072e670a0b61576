import { describe, expect, it } from "vitest";
import { TransferStore, type TransferRow } from "@/sftp/transfer-store";
import { nextTransferId, percentOf, readUploadProgress, statusText, type TransferItem } from "@/sftp/transfers";

const item = (id: string, fields: Partial<TransferItem> = {}): TransferItem => ({
  id,
  type: "upload",
  fileName: id,
  progress: 0,
  total: 0,
  status: "pending",
  ...fields,
});

function storeOf(...items: TransferItem[]): TransferStore {
  const store = new TransferStore();
  store.add(items);
  return store;
}

describe("transfer ids", () => {
  it("never repeat and all begin with transfer-", () => {
    const ids = Array.from({ length: 5 }, nextTransferId);
    expect(new Set(ids).size).toBe(5);
    for (const id of ids) expect(id).toMatch(/^transfer-\d+$/);
  });
});

describe("progress events", () => {
  it.each([
    [
      { transferId: "t", uploaded: 5, total: 9 },
      { transferId: "t", uploaded: 5, total: 9 },
    ],
    [
      { transferId: "t", uploaded: 33, total: 100, currentFile: "css/a.css" },
      { transferId: "t", uploaded: 33, total: 100, currentFile: "css/a.css" },
    ],
    [{ transferId: 3, uploaded: 5, total: 9 }, null],
    [{ transferId: "t", uploaded: "5", total: 9 }, null],
    [null, null],
  ])("payload %j reads as %j", (payload, expected) => {
    expect(readUploadProgress(payload)).toEqual(expected);
  });

  it("make a running item active with the event's figures and leave the others", () => {
    const store = storeOf(item("a"), item("b", { status: "active", progress: 1, total: 4 }));
    const b = store.get("b");
    store.progress({ transferId: "a", uploaded: 32768, total: 70000 });
    expect(store.get("a")).toMatchObject({ status: "active", progress: 32768, total: 70000, currentFile: undefined });
    expect(store.get("b")).toBe(b);
  });

  it.each(["completed", "error", "cancelled"] as const)("arriving late, do not reopen a %s item", (status) => {
    const store = storeOf(item("a", { status, progress: 7, total: 7 }));
    const version = store.getVersion();
    store.progress({ transferId: "a", uploaded: 3, total: 7 });
    expect(store.get("a")).toMatchObject({ status, progress: 7 });
    expect(store.getVersion()).toBe(version);
  });

  it("for another panel's id change nothing and tell no listener", () => {
    const store = storeOf(item("a"));
    let told = 0;
    store.subscribe(() => told++);
    store.progress({ transferId: "elsewhere", uploaded: 1, total: 2 });
    expect(told).toBe(0);
  });
});

describe("ends of a transfer", () => {
  it("a cancelled upload stays cancelled when it completes anyway", () => {
    const store = storeOf(item("a", { status: "active" }));
    store.cancel("a");
    store.complete("a");
    expect(store.get("a")?.status).toBe("cancelled");
  });

  it("a download completes with its size and a failure keeps its text", () => {
    const store = storeOf(item("d", { type: "download", status: "active", total: 10 }), item("u"));
    store.complete("d", 10);
    store.fail("u", "Failed to read local file");
    expect(store.get("d")).toMatchObject({ status: "completed", progress: 10 });
    expect(store.get("u")).toMatchObject({ status: "error", error: "Failed to read local file" });
  });
});

// The section as text rows: "site 2/3" for a header, the id for an item.
const rowsOf = (store: TransferStore) =>
  Array.from({ length: store.rowCount }, (_, index) => store.row(index) as TransferRow).map((row) =>
    row.kind === "group" ? `${row.folderName} ${row.finished}/${row.count}` : row.item.id,
  );

describe("progress section", () => {
  it("groups unfinished items by folder in order of first item, counting the folder's finished items", () => {
    const store = storeOf(
      item("s1", { status: "completed" }),
      item("f1", { folderName: "site", status: "completed" }),
      item("f2", { folderName: "site", status: "active", progress: 5, total: 5 }),
      item("s2", { status: "error" }),
      item("f3", { folderName: "site" }),
      item("g1", { folderName: "photos", status: "active", progress: 1, total: 5 }),
      item("x1", { folderName: "files" }),
    );
    expect(rowsOf(store)).toEqual(["site 2/3", "f2", "f3", "s2", "x1", "photos 0/1", "g1"]);
    expect(store.row(store.rowCount)).toBeUndefined();
  });

  it("follows each change: a group leaves when its last item completes, and groups reorder by their first shown item", () => {
    const store = storeOf(
      item("a1", { folderName: "a" }),
      item("b1", { folderName: "b" }),
      item("a2", { folderName: "a" }),
      item("s1"),
    );
    expect(rowsOf(store)).toEqual(["a 0/2", "a1", "a2", "b 0/1", "b1", "s1"]);
    store.complete("a1");
    expect(rowsOf(store)).toEqual(["b 0/1", "b1", "a 1/2", "a2", "s1"]);
    store.progress({ transferId: "b1", uploaded: 4, total: 4 });
    expect(rowsOf(store)).toEqual(["b 1/1", "b1", "a 1/2", "a2", "s1"]);
    store.complete("b1");
    store.fail("a2", "Failed to write to remote file");
    expect(rowsOf(store)).toEqual(["a 1/2", "a2", "s1"]);
    store.complete("s1");
    store.complete("unknown");
    expect(rowsOf(store)).toEqual(["a 1/2", "a2"]);
  });

  it("shows nothing when every transfer completed", () => {
    const store = storeOf(item("a"));
    store.complete("a");
    expect(store.rowCount).toBe(0);
  });

  it("keeps the order and the counters of a folder of 20,000 files completed in turn", () => {
    const store = storeOf(...Array.from({ length: 20000 }, (_, n) => item(`f${n}`, { folderName: "big", total: 1 })));
    for (let n = 0; n < 19998; n++) store.complete(`f${n}`);
    expect(rowsOf(store)).toEqual(["big 19998/20000", "f19998", "f19999"]);
  });

  it.each([
    [item("a", { status: "pending" }), "En attente..."],
    [item("a", { status: "active", progress: 1, total: 8 }), "13%"],
    [item("a", { status: "active", progress: 1, total: 3 }), "33%"],
    [item("a", { status: "active", progress: 0, total: 0 }), "0%"],
    [item("a", { status: "error" }), "Erreur"],
    [item("a", { status: "cancelled" }), "Annulé"],
  ])("%j shows %s", (transfer, text) => {
    expect(statusText(transfer)).toBe(text);
  });

  it("rounds halves up", () => {
    expect(percentOf(item("a", { progress: 1, total: 200 }))).toBe(1);
  });
});
