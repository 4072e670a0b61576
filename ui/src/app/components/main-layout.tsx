import { ActionIcon, Box, Button, Group, Text, Tooltip } from "@mantine/core";
import {
  IconLayoutSidebarLeftCollapse,
  IconLayoutSidebarLeftExpand,
  IconLogout,
  IconSettings,
  IconUser,
} from "@tabler/icons-react";
import { useEffect, useState } from "react";
import { useConnections } from "@/app/hooks/use-connections";
import { useSavedLists } from "@/app/hooks/use-saved-lists";
import { placeToastsAfter } from "@/app/toast-place";
import type { User } from "@/records";
import { SessionTree } from "@/sessions";
import { AccountSettingsModal } from "@/settings";
import { SftpPanel } from "@/sftp";
import { TerminalTabs } from "@/terminal";

export interface MainLayoutProps {
  user: User;
  onLogout: () => void;
  // The user the account settings renamed, for whoever holds `user` to keep.
  onUserUpdate?: (user: User) => void;
}

const divider = "1px solid var(--mantine-color-dark-5)";
const SIDEBAR_WIDTH = 300;

export function MainLayout({ user, onLogout, onUserUpdate = () => {} }: MainLayoutProps) {
  const [sidebarOpened, setSidebarOpened] = useState(true);
  // Counts the sidebar's toggles: after each, the terminal takes the keyboard back from the button.
  const [sidebarToggles, setSidebarToggles] = useState(0);
  const [settingsOpened, setSettingsOpened] = useState(false);
  const lists = useSavedLists();
  const tabs = useConnections(lists.sessionsRef);
  const { sshConnections, sftpStates, activeTerminal } = tabs.registry;
  useEffect(() => {
    placeToastsAfter(sidebarOpened ? SIDEBAR_WIDTH : null);
    return () => placeToastsAfter(null);
  }, [sidebarOpened]);

  return (
    <Box style={{ height: "100vh", width: "100vw", overflow: "hidden", display: "flex", flexDirection: "column" }}>
      <Box component="header" style={{ height: 60, flexShrink: 0, borderBottom: divider }}>
        <Group h="100%" px="md" justify="space-between">
          <Group gap="md">
            <ActionIcon
              variant="subtle"
              aria-label={sidebarOpened ? "Masquer la barre latérale" : "Afficher la barre latérale"}
              onClick={() => {
                setSidebarOpened((shown) => !shown);
                setSidebarToggles((count) => count + 1);
              }}
            >
              {sidebarOpened ? <IconLayoutSidebarLeftCollapse size={18} /> : <IconLayoutSidebarLeftExpand size={18} />}
            </ActionIcon>
            <Text size="28px" fw={700} c="red.5">
              💠
            </Text>
            <Text size="xl" fw={700} c="red.5">
              Tavro
            </Text>
            <Text c="dimmed">|</Text>
            <Group gap="sm">
              <IconUser size={18} />
              <Text size="sm" data-testid="header-username">
                {user.username}
              </Text>
            </Group>
          </Group>
          <Group gap="sm">
            <Tooltip label="Paramètres">
              <ActionIcon variant="subtle" color="gray" aria-label="Paramètres" onClick={() => setSettingsOpened(true)}>
                <IconSettings size={18} />
              </ActionIcon>
            </Tooltip>
            <Button variant="subtle" color="gray" leftSection={<IconLogout size={16} />} onClick={onLogout}>
              Déconnexion
            </Button>
          </Group>
        </Group>
      </Box>
      <Box style={{ flex: 1, display: "flex", overflow: "hidden", minHeight: 0 }}>
        {sidebarOpened && (
          <Box
            component="aside"
            style={{ width: SIDEBAR_WIDTH, flexShrink: 0, borderRight: divider, height: "100%", padding: 16 }}
          >
            <SessionTree
              sessions={lists.sessions}
              folders={lists.folders}
              onConnect={(sessionId) => void tabs.connect(sessionId)}
              onReload={lists.reloadBoth}
              activeConnections={sshConnections}
            />
          </Box>
        )}
        <Box style={{ flex: 1, minWidth: 0, height: "100%" }}>
          <TerminalTabs
            activeTerminal={activeTerminal}
            keyboardRequests={sidebarToggles}
            sshConnections={sshConnections}
            sessions={lists.sessions}
            onTabChange={tabs.selectConnection}
            onTabClose={tabs.closeConnection}
            onSftpToggle={(sessionId, open) => void tabs.toggleSftp(sessionId, open)}
            sftpStates={sftpStates}
            renderSftpPanel={(panel) => <SftpPanel {...panel} />}
          />
        </Box>
      </Box>
      <AccountSettingsModal
        opened={settingsOpened}
        onClose={() => setSettingsOpened(false)}
        user={user}
        onUserUpdate={onUserUpdate}
        onReloadSessions={lists.reloadInTurn}
      />
    </Box>
  );
}
