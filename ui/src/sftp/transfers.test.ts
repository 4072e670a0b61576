import { describe, expect, it } from "vitest";
import {
  applyProgress,
  markCancelled,
  markCompleted,
  markFailed,
  nextTransferId,
  percentOf,
  readUploadProgress,
  statusText,
  unfinishedGroups,
  type TransferItem,
  type UploadProgress,
} from "@/sftp/transfers";

const item = (id: string, fields: Partial<TransferItem> = {}): TransferItem => ({
  id,
  type: "upload",
  fileName: id,
  progress: 0,
  total: 0,
  status: "pending",
  ...fields,
});

const events = (...list: UploadProgress[]) => new Map(list.map((event) => [event.transferId, event]));

describe("transfer ids", () => {
  it("never repeat and all begin with transfer-", () => {
    const ids = Array.from({ length: 5 }, nextTransferId);
    expect(new Set(ids).size).toBe(5);
    for (const id of ids) expect(id).toMatch(/^transfer-\d+$/);
  });
});

describe("progress events", () => {
  it.each([
    [{ transferId: "t", uploaded: 5, total: 9 }, { transferId: "t", uploaded: 5, total: 9 }],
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
    const items = [item("a"), item("b", { status: "active", progress: 1, total: 4 })];
    const next = applyProgress(items, events({ transferId: "a", uploaded: 32768, total: 70000 }));
    expect(next[0]).toMatchObject({ status: "active", progress: 32768, total: 70000, currentFile: undefined });
    expect(next[1]).toBe(items[1]);
  });

  it.each(["completed", "error", "cancelled"] as const)("arriving late, do not reopen a %s item", (status) => {
    const items = [item("a", { status, progress: 7, total: 7 })];
    expect(applyProgress(items, events({ transferId: "a", uploaded: 3, total: 7 }))).toBe(items);
  });

  it("for another panel's id keep the list as it is", () => {
    const items = [item("a")];
    expect(applyProgress(items, events({ transferId: "elsewhere", uploaded: 1, total: 2 }))).toBe(items);
  });
});

describe("ends of a transfer", () => {
  it("a cancelled upload stays cancelled when it completes anyway", () => {
    const cancelled = markCancelled([item("a", { status: "active" })], "a");
    expect(markCompleted(cancelled, "a")[0]?.status).toBe("cancelled");
  });

  it("a download completes with its size and a failure keeps its text", () => {
    const items = [item("d", { type: "download", status: "active", total: 10 }), item("u")];
    expect(markCompleted(items, "d", 10)[0]).toMatchObject({ status: "completed", progress: 10 });
    expect(markFailed(items, "u", "Failed to read local file")[1]).toMatchObject({
      status: "error",
      error: "Failed to read local file",
    });
  });
});

describe("progress section", () => {
  it("groups unfinished items by folder in order of first item, counting the folder's finished items", () => {
    const items = [
      item("s1", { status: "completed" }),
      item("f1", { folderName: "site", status: "completed" }),
      item("f2", { folderName: "site", status: "active", progress: 5, total: 5 }),
      item("s2", { status: "error" }),
      item("f3", { folderName: "site" }),
      item("g1", { folderName: "photos", status: "active", progress: 1, total: 5 }),
      item("x1", { folderName: "files" }),
    ];
    const groups = unfinishedGroups(items);
    expect(groups.map((group) => [group.folderName, group.items.map((entry) => entry.id), group.finished, group.count])).toEqual([
      ["site", ["f2", "f3"], 2, 3],
      [null, ["s2", "x1"], 1, 3],
      ["photos", ["g1"], 0, 1],
    ]);
  });

  it("shows nothing when every transfer completed", () => {
    expect(unfinishedGroups([item("a", { status: "completed" })])).toEqual([]);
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
