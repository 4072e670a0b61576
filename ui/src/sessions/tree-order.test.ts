import { describe, expect, it } from "vitest";
import type { Folder, SshSession } from "@/records";
import {
  checkFolderRename,
  checkNewFolderName,
  dropAction,
  duplicateName,
  followOrder,
  inOrder,
  moveBefore,
  orderPairs,
} from "@/sessions/tree-order";
import { savedSession } from "@/test/fake-backend";

const folder = (id: number, name: string): Folder => ({
  id,
  user_id: 1,
  name,
  parent_id: null,
  is_expanded: true,
  created_at: "2026-12-15T10:00:00Z",
  display_order: 0,
});
const inFolder = (id: number, name: string, folderId: number | null): SshSession => ({
  ...savedSession(id, name),
  folder_id: folderId,
});

describe("shown orders", () => {
  it.each([
    { order: [], ids: [3, 1, 2], expected: [3, 1, 2] },
    { order: [2, 3, 1], ids: [1, 2, 3], expected: [2, 3, 1] },
    { order: [2, 9, 1], ids: [1, 2, 4], expected: [2, 1, 4] },
    { order: [5, 4], ids: [], expected: [] },
  ])("followOrder($order, $ids) keeps what stays and appends the new", ({ order, ids, expected }) => {
    expect(followOrder(order, ids)).toEqual(expected);
  });

  it("draws ids the order lacks after the listed ones, in their own order", () => {
    const items = [{ id: 7 }, { id: 1 }, { id: 8 }, { id: 2 }];
    expect(inOrder(items, [2, 1]).map((item) => item.id)).toEqual([2, 1, 7, 8]);
  });

  it.each([
    { moved: 1, target: 3, expected: [2, 3, 1, 4] },
    { moved: 4, target: 2, expected: [1, 4, 2, 3] },
    { moved: 2, target: 2, expected: [1, 2, 3, 4] },
    { moved: 9, target: 2, expected: [1, 2, 3, 4] },
  ])("moveBefore($moved onto $target): after when moving down, before when up", ({ moved, target, expected }) => {
    expect(moveBefore([1, 2, 3, 4], moved, target)).toEqual(expected);
  });

  it("numbers the order from 0", () => {
    expect(orderPairs([9, 4, 6])).toEqual([
      [9, 0],
      [4, 1],
      [6, 2],
    ]);
  });
});

describe("names", () => {
  it.each([
    { names: ["db"], expected: "db (copie)" },
    { names: ["db", "db (copie)"], expected: "db (copie 2)" },
    { names: ["db", "DB (Copie)", "db (COPIE 2)"], expected: "db (copie 3)" },
    { names: ["db", "db (copie 2)"], expected: "db (copie)" },
  ])("the copy of db among $names is $expected", ({ names, expected }) => {
    expect(
      duplicateName(
        "db",
        names.map((name, i) => savedSession(i + 1, name)),
      ),
    ).toBe(expected);
  });

  const folders = [folder(1, "Prod"), folder(2, "Test")];
  it.each([
    { text: "   ", expected: "Le nom du dossier ne peut pas être vide" },
    { text: " prod ", expected: "Un dossier avec ce nom existe déjà" },
    { text: "Staging", expected: null },
  ])("a new folder named '$text' gives $expected", ({ text, expected }) => {
    expect(checkNewFolderName(text, folders)).toBe(expected);
  });

  it.each([
    { target: folders[0] ?? null, text: "PROD", expected: null },
    { target: folders[0] ?? null, text: "test", expected: "Un dossier avec ce nom existe déjà" },
    { target: folders[0] ?? null, text: "  ", expected: "Le nom du dossier ne peut pas être vide" },
    { target: null, text: "Other", expected: "Le nom du dossier ne peut pas être vide" },
    { target: folders[1] ?? null, text: "Ops", expected: null },
  ])("renaming $target.name to '$text' gives $expected", ({ target, text, expected }) => {
    expect(checkFolderRename(target, text, folders)).toBe(expected);
  });
});

describe("drops", () => {
  // Folders 10 and 20; sessions 1 and 2 at the root, 3 and 4 in folder 10, 5 in folder 20.
  const sessions = [
    inFolder(1, "a", null),
    inFolder(2, "b", null),
    inFolder(3, "c", 10),
    inFolder(4, "d", 10),
    inFolder(5, "e", 20),
  ];
  const sessionOrder = [1, 2, 3, 4, 5];
  const folderOrder = [10, 20, 30];

  it.each([
    { what: "no target", active: 1, over: null, expected: { kind: "none" } },
    {
      what: "folder on folder below",
      active: "folder-10",
      over: "folder-30",
      expected: { kind: "folders-order", order: [20, 30, 10] },
    },
    {
      what: "folder on folder above",
      active: "folder-30",
      over: "folder-10",
      expected: { kind: "folders-order", order: [30, 10, 20] },
    },
    { what: "folder on itself", active: "folder-10", over: "folder-10", expected: { kind: "none" } },
    { what: "folder on a session", active: "folder-10", over: 1, expected: { kind: "none" } },
    { what: "folder on the root", active: "folder-10", over: "root", expected: { kind: "none" } },
    {
      what: "root session on a folder",
      active: 1,
      over: "folder-20",
      expected: { kind: "move", sessionId: 1, folderId: 20 },
    },
    { what: "session on its own folder", active: 3, over: "folder-10", expected: { kind: "none" } },
    {
      what: "session on another folder",
      active: 3,
      over: "folder-20",
      expected: { kind: "move", sessionId: 3, folderId: 20 },
    },
    {
      what: "folder session on the root",
      active: 4,
      over: "root",
      expected: { kind: "move", sessionId: 4, folderId: null },
    },
    { what: "root session on the root", active: 2, over: "root", expected: { kind: "none" } },
    { what: "root sessions swapped", active: 2, over: 1, expected: { kind: "sessions-order", order: [2, 1, 3, 4, 5] } },
    {
      what: "sessions of one folder",
      active: 3,
      over: 4,
      expected: { kind: "sessions-order", order: [1, 2, 4, 3, 5] },
    },
    { what: "session on a session of another folder", active: 1, over: 5, expected: { kind: "none" } },
    { what: "session on itself", active: 1, over: 1, expected: { kind: "none" } },
  ])("$what", ({ active, over, expected }) => {
    expect(dropAction(active, over, sessions, sessionOrder, folderOrder)).toEqual(expected);
  });

  it("a reorder carries every session of the user, those in folders too", () => {
    const action = dropAction(2, 1, sessions, [5, 1, 3, 2, 4], folderOrder);
    expect(action).toEqual({ kind: "sessions-order", order: [5, 2, 1, 3, 4] });
  });
});
