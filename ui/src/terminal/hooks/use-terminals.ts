import { useEffect, useState } from "react";
import { TerminalSet } from "@/terminal/terminal-set";

// The tabs' terminal views: created once a tab's container is in the page, released when its id
// leaves the registry, all released when the terminal area goes.
export function useTerminals(connectionIds: readonly string[]): TerminalSet {
  const [terminals] = useState(() => new TerminalSet());
  // After every render, so a container that has just appeared gets its view.
  useEffect(() => terminals.sync(connectionIds));
  useEffect(() => () => terminals.releaseAll(), [terminals]);
  return terminals;
}
