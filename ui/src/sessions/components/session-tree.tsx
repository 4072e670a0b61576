import { Stack, Text, UnstyledButton } from "@mantine/core";
import type { Folder, SshSession } from "@/records";

export interface SessionTreeProps {
  sessions: SshSession[];
  folders: Folder[];
  onConnect: (sessionId: number) => void;
  onReload: () => void;
  activeConnections: Readonly<Record<string, number>>;
}

// The saved sessions by name; a double-click connects. Folders, the session
// form and drag and drop come with the tree's own work.
export function SessionTree({ sessions, onConnect }: SessionTreeProps) {
  return (
    <Stack gap={4}>
      {sessions.map((session) => (
        <UnstyledButton key={session.id} onDoubleClick={() => onConnect(session.id)} px="xs" py={4}>
          <Text size="sm">{session.name}</Text>
        </UnstyledButton>
      ))}
    </Stack>
  );
}
