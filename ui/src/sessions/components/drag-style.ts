import type { useSortable } from "@dnd-kit/sortable";

type Transform = ReturnType<typeof useSortable>["transform"];

// The sortable's shift of a row, as CSS.
export const translate = (transform: Transform): string | undefined =>
  transform ? `translate3d(${Math.round(transform.x)}px, ${Math.round(transform.y)}px, 0)` : undefined;
