import type { SshSession } from "@/records";

// A tab is named after its saved session, or by the session id when the list no longer has it.
export function tabLabel(sessions: readonly SshSession[], sessionId: number): string {
  return sessions.find((session) => session.id === sessionId)?.name ?? `Session ${sessionId}`;
}
