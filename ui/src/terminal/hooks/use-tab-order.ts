import { useCallback, useState } from "react";
import { mergeTabOrder, moveTab } from "@/terminal/tab-order";

interface OrderState {
  connections: Readonly<Record<string, number>>;
  order: readonly string[];
}

// The order in which the strip shows the tabs, brought up to date whenever the registry changes:
// a new id comes at the end, the user's moves stay.
export function useTabOrder(connections: Readonly<Record<string, number>>) {
  const [state, setState] = useState<OrderState>(() => ({ connections, order: Object.keys(connections) }));
  let current = state;
  if (state.connections !== connections) {
    current = { connections, order: mergeTabOrder(state.order, Object.keys(connections)) };
    setState(current);
  }
  const move = useCallback((dragged: string, target: string | null) => {
    setState((s) => ({ ...s, order: moveTab(s.order, dragged, target) }));
  }, []);
  return { order: current.order, move };
}
