import { ActionIcon, Box, Center, CloseButton, Group, Tabs, Text, Tooltip } from "@mantine/core";
import { IconFolder, IconFolderOff } from "@tabler/icons-react";
import type { SshSession } from "@/records";
import { tabLabel } from "@/terminal/tab-label";

export interface TerminalTabsProps {
  activeTerminal: string | null;
  sshConnections: Readonly<Record<string, number>>;
  sessions: SshSession[];
  onTabChange: (connectionId: string) => void;
  onTabClose: (connectionId: string) => void;
  onSftpToggle: (sessionId: number, open: boolean) => void;
  sftpStates: Readonly<Record<string, number | null>>;
}

// One tab per open connection, with its SFTP toggle. The terminal view and the
// SFTP pane take the place of the panel bodies with the terminal's own work.
export function TerminalTabs(props: TerminalTabsProps) {
  const { activeTerminal, sshConnections, sessions, onTabChange, onTabClose, onSftpToggle, sftpStates } = props;
  const ids = Object.keys(sshConnections);
  if (ids.length === 0) {
    return (
      <Center h="100%">
        <Text c="dimmed">Aucune connexion active</Text>
      </Center>
    );
  }
  return (
    <Tabs
      value={activeTerminal}
      onChange={(value) => value !== null && onTabChange(value)}
      keepMounted
      h="100%"
      style={{ display: "flex", flexDirection: "column" }}
    >
      <Tabs.List>
        {ids.map((id) => (
          <Tabs.Tab
            key={id}
            value={id}
            rightSection={
              <CloseButton
                size="xs"
                component="span"
                aria-label="Fermer"
                onClick={(event) => {
                  event.stopPropagation();
                  onTabClose(id);
                }}
              />
            }
          >
            {tabLabel(sessions, sshConnections[id] ?? -1)}
          </Tabs.Tab>
        ))}
      </Tabs.List>
      {ids.map((id) => {
        const sessionId = sshConnections[id] ?? -1;
        const sftpId = sftpStates[id] ?? null;
        return (
          <Tabs.Panel key={id} value={id} style={{ flex: 1, minHeight: 0 }}>
            <Group justify="flex-end" p={4}>
              {!id.startsWith("local_") && sftpId === null && (
                <Tooltip label="Ouvrir SFTP">
                  <ActionIcon variant="subtle" aria-label="Ouvrir SFTP" onClick={() => onSftpToggle(sessionId, true)}>
                    <IconFolder size={18} />
                  </ActionIcon>
                </Tooltip>
              )}
              {sftpId !== null && (
                <Tooltip label="Fermer SFTP">
                  <ActionIcon variant="subtle" aria-label="Fermer SFTP" onClick={() => onSftpToggle(sessionId, false)}>
                    <IconFolderOff size={18} />
                  </ActionIcon>
                </Tooltip>
              )}
            </Group>
            <Box data-connection-id={id} data-sftp-id={sftpId ?? undefined} />
          </Tabs.Panel>
        );
      })}
    </Tabs>
  );
}
