import type { Folder, SshSession } from "@/records";

// Drag ids: a session row by its id, a folder row by "folder-" and its id, the root zone by "root".
export type DragId = number | string;
export const ROOT_DROP = "root";
export const folderDragId = (folderId: number): string => `folder-${folderId}`;

export function folderIdOf(dragId: DragId): number | null {
  if (typeof dragId !== "string" || !dragId.startsWith("folder-")) return null;
  const id = Number(dragId.slice("folder-".length));
  return Number.isInteger(id) ? id : null;
}

// The shown order after the lists changed: the ids it holds that are still
// there, in its own order, then the new ones in the order of the list.
export function followOrder(order: readonly number[], ids: readonly number[]): number[] {
  const present = new Set(ids);
  const kept = order.filter((id) => present.has(id));
  const known = new Set(kept);
  return [...kept, ...ids.filter((id) => !known.has(id))];
}

// Items in the shown order; one the order does not know comes after the known ones.
export function inOrder<T extends { id: number }>(items: readonly T[], order: readonly number[]): T[] {
  const place = new Map(order.map((id, index) => [id, index]));
  const rank = (item: T) => place.get(item.id) ?? Number.MAX_SAFE_INTEGER;
  return items
    .map((item, index) => ({ item, index }))
    .sort((a, b) => rank(a.item) - rank(b.item) || a.index - b.index)
    .map(({ item }) => item);
}

// Takes `moved` out and puts it in at the place of `target`: after it when
// moving down, before it when moving up.
export function moveBefore(order: readonly number[], moved: number, target: number): number[] {
  const from = order.indexOf(moved);
  const to = order.indexOf(target);
  if (from < 0 || to < 0 || from === to) return [...order];
  const next = [...order];
  next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

export const orderPairs = (order: readonly number[]): [number, number][] => order.map((id, index) => [id, index]);

const lower = (text: string) => text.toLowerCase();

// The copy's name: " (copie)", then " (copie 2)", " (copie 3)" ... while taken in any letter case.
export function duplicateName(name: string, sessions: readonly SshSession[]): string {
  const taken = new Set(sessions.map((session) => lower(session.name)));
  let candidate = `${name} (copie)`;
  for (let n = 2; taken.has(lower(candidate)); n++) candidate = `${name} (copie ${n})`;
  return candidate;
}

export const FOLDER_NAME_EMPTY = "Le nom du dossier ne peut pas être vide";
export const FOLDER_NAME_TAKEN = "Un dossier avec ce nom existe déjà";

// Refusal text for a new folder's name, or null when it may be created.
export function checkNewFolderName(text: string, folders: readonly Folder[]): string | null {
  const name = text.trim();
  if (name === "") return FOLDER_NAME_EMPTY;
  if (folders.some((folder) => lower(folder.name) === lower(name))) return FOLDER_NAME_TAKEN;
  return null;
}

// Refusal text for renaming `folder`; its own name in other letter case is allowed.
export function checkFolderRename(folder: Folder | null, text: string, folders: readonly Folder[]): string | null {
  const name = text.trim();
  if (folder === null || name === "") return FOLDER_NAME_EMPTY;
  const wanted = lower(name);
  if (
    wanted !== lower(folder.name) &&
    folders.some((other) => other.id !== folder.id && lower(other.name) === wanted)
  ) {
    return FOLDER_NAME_TAKEN;
  }
  return null;
}

export type DropAction =
  | { kind: "none" }
  | { kind: "folders-order"; order: number[] }
  | { kind: "sessions-order"; order: number[] }
  | { kind: "move"; sessionId: number; folderId: number | null };

// What a drop of `active` on `over` does, given the sessions and both shown orders.
export function dropAction(
  active: DragId,
  over: DragId | null,
  sessions: readonly SshSession[],
  sessionOrder: readonly number[],
  folderOrder: readonly number[],
): DropAction {
  const none: DropAction = { kind: "none" };
  if (over === null) return none;
  const draggedFolder = folderIdOf(active);
  if (draggedFolder !== null) {
    const target = folderIdOf(over);
    if (target === null || target === draggedFolder) return none;
    return { kind: "folders-order", order: moveBefore(folderOrder, draggedFolder, target) };
  }
  const session = sessions.find((candidate) => candidate.id === active);
  if (!session) return none;
  const targetFolder = folderIdOf(over);
  if (targetFolder !== null) {
    return session.folder_id === targetFolder ? none : { kind: "move", sessionId: session.id, folderId: targetFolder };
  }
  if (over === ROOT_DROP) {
    return session.folder_id === null ? none : { kind: "move", sessionId: session.id, folderId: null };
  }
  const target = sessions.find((candidate) => candidate.id === over);
  if (!target || target.id === session.id || target.folder_id !== session.folder_id) return none;
  return {
    kind: "sessions-order",
    order: moveBefore(
      followOrder(
        sessionOrder,
        sessions.map((s) => s.id),
      ),
      session.id,
      target.id,
    ),
  };
}
