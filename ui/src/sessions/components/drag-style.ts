import { useDndMonitor, type DragMoveEvent } from "@dnd-kit/core";
import type { useSortable } from "@dnd-kit/sortable";
import { useState } from "react";

export type Transform = ReturnType<typeof useSortable>["transform"];

// The sortable's shift of a row, as CSS.
export const translate = (transform: Transform): string | undefined =>
  transform ? `translate3d(${Math.round(transform.x)}px, ${Math.round(transform.y)}px, 0)` : undefined;

// The pointer's shift of the dragged row `id` since the drag began. Over a target outside its own
// list the sortable leaves the dragged row where it was; this shift lets it follow the pointer.
export function useDragShift(id: number | string): Transform {
  const [shift, setShift] = useState<Transform>(null);
  const end = () => setShift(null);
  useDndMonitor({
    onDragMove: ({ active, delta }: DragMoveEvent) => {
      if (active.id === id) setShift({ x: delta.x, y: delta.y, scaleX: 1, scaleY: 1 });
    },
    onDragEnd: end,
    onDragCancel: end,
  });
  return shift;
}
