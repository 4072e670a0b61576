// Files dragged from the desktop over the window reach the page as these events.
export const DRAG_ENTER = "tavro://drag-enter";
export const DRAG_OVER = "tavro://drag-over";
export const DRAG_DROP = "tavro://drag-drop";
export const DRAG_LEAVE = "tavro://drag-leave";

export interface DragPosition {
  x: number;
  y: number;
}

function field(payload: unknown, key: string): unknown {
  return typeof payload === "object" && payload !== null ? (payload as Record<string, unknown>)[key] : undefined;
}

// The local paths of a drag-enter or drag-drop payload; empty for any other payload.
export function dragPaths(payload: unknown): string[] {
  const paths = field(payload, "paths");
  return Array.isArray(paths) ? paths.filter((path): path is string => typeof path === "string") : [];
}

// The position, in CSS pixels of the page, of a drag-enter, drag-over or drag-drop payload.
export function dragPosition(payload: unknown): DragPosition | null {
  const position = field(payload, "position");
  const x = field(position, "x");
  const y = field(position, "y");
  return typeof x === "number" && typeof y === "number" ? { x, y } : null;
}
