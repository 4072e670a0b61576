// The registry of open terminal tabs. Plain objects on purpose: their key order
// is integer-like keys ascending, then the other keys in insertion order, which
// is the registry's order: SSH ids ascending, then local shell ids as added.

export type ConnectionMap = Readonly<Record<string, number>>;
export type SftpMap = Readonly<Record<string, number | null>>;

export interface Registry {
  sshConnections: ConnectionMap;
  sftpStates: SftpMap;
  activeTerminal: string | null;
}

export const emptyRegistry: Registry = { sshConnections: {}, sftpStates: {}, activeTerminal: null };

function without<V>(map: Readonly<Record<string, V>>, key: string): Record<string, V> {
  const rest: Record<string, V> = {};
  for (const [k, v] of Object.entries(map)) if (k !== key) rest[k] = v;
  return rest;
}

const isOpen = (registry: Registry, connectionId: string): boolean =>
  Object.hasOwn(registry.sshConnections, connectionId);

// SFTP id 0 is a real session: only null or a missing entry mean none.
export function sftpIdOf(registry: Registry, connectionId: string): number | null {
  return registry.sftpStates[connectionId] ?? null;
}

export function openTab(registry: Registry, connectionId: string, sessionId: number): Registry {
  return {
    ...registry,
    sshConnections: { ...registry.sshConnections, [connectionId]: sessionId },
    activeTerminal: connectionId,
  };
}

export function selectTab(registry: Registry, connectionId: string): Registry {
  return { ...registry, activeTerminal: connectionId };
}

// Closing the selected tab selects the first other id in registry order.
export function closeTab(registry: Registry, connectionId: string): Registry {
  const sshConnections = without(registry.sshConnections, connectionId);
  const activeTerminal =
    registry.activeTerminal === connectionId ? (Object.keys(sshConnections)[0] ?? null) : registry.activeTerminal;
  return { sshConnections, sftpStates: without(registry.sftpStates, connectionId), activeTerminal };
}

// The tab an SFTP toggle of saved session s acts on: the selected one, when it belongs to s.
export function sftpToggleTarget(registry: Registry, sessionId: number): string | null {
  const tab = registry.activeTerminal;
  return tab !== null && registry.sshConnections[tab] === sessionId ? tab : null;
}

// An SFTP session that answers for a tab that has gone, or that already holds
// one, is not kept: the caller closes it.
export function sftpOpened(
  registry: Registry,
  connectionId: string,
  sftpId: number,
): { registry: Registry; kept: boolean } {
  if (!isOpen(registry, connectionId) || sftpIdOf(registry, connectionId) !== null) return { registry, kept: false };
  return { registry: { ...registry, sftpStates: { ...registry.sftpStates, [connectionId]: sftpId } }, kept: true };
}

export function sftpClosed(registry: Registry, connectionId: string, sftpId: number): Registry {
  if (!isOpen(registry, connectionId) || sftpIdOf(registry, connectionId) !== sftpId) return registry;
  return { ...registry, sftpStates: { ...registry.sftpStates, [connectionId]: null } };
}
