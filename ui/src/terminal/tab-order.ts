// The tab strip's own order: the ids of the previous order still present, in their order, then the
// new ids in the registry's order.
export function mergeTabOrder(order: readonly string[], ids: readonly string[]): string[] {
  const present = new Set(ids);
  const kept = order.filter((id) => present.has(id));
  const known = new Set(kept);
  return [...kept, ...ids.filter((id) => !known.has(id))];
}

// A tab dropped on another takes that tab's place; a drop anywhere else changes nothing.
export function moveTab(order: readonly string[], dragged: string, target: string | null): readonly string[] {
  const from = order.indexOf(dragged);
  const to = target === null ? -1 : order.indexOf(target);
  if (from < 0 || to < 0 || from === to) return order;
  const next = order.filter((id) => id !== dragged);
  next.splice(to, 0, dragged);
  return next;
}
