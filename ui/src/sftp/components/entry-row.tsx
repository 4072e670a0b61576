import { ActionIcon, Box, Group, Menu, Text } from "@mantine/core";
import { IconDots, IconDownload, IconEdit, IconFile, IconFolder, IconLock, IconTrash } from "@tabler/icons-react";
import { memo } from "react";
import type { FileEntry } from "@/records";
import { formatDate, formatSize } from "@/sftp/format";

export interface EntryActions {
  onOpen: (entry: FileEntry) => void;
  onEdit: (entry: FileEntry) => void;
  onDownload: (entry: FileEntry) => void;
  onRename: (entry: FileEntry) => void;
  onPermissions: (entry: FileEntry) => void;
  onDelete: (entry: FileEntry) => void;
}

export interface EntryRowProps {
  entry: FileEntry;
  // Offset of the row in the list, in pixels.
  top: number;
  menuOpened: boolean;
  actions: EntryActions;
  onMenuChange: (entry: FileEntry, opened: boolean) => void;
}

// Every row has the same height, so the list can place any of them without drawing the others.
export const ENTRY_ROW_HEIGHT = 50;

export function entryDetails(entry: FileEntry): string {
  const date = formatDate(entry.modified);
  return entry.is_directory ? ` • ${date}` : `${formatSize(entry.size)} • ${date}`;
}

function EntryMenu({ entry, actions, onClose }: { entry: FileEntry; actions: EntryActions; onClose: () => void }) {
  return (
    <Menu opened onChange={(opened) => !opened && onClose()} withinPortal={false} position="bottom-end">
      <Menu.Target>
        <ActionIcon variant="subtle" size="sm" aria-label="Actions">
          <IconDots size={16} />
        </ActionIcon>
      </Menu.Target>
      <Menu.Dropdown>
        {!entry.is_directory && (
          <>
            <Menu.Item leftSection={<IconEdit size={14} />} onClick={() => actions.onEdit(entry)}>
              Éditer
            </Menu.Item>
            <Menu.Item leftSection={<IconDownload size={14} />} onClick={() => actions.onDownload(entry)}>
              Télécharger
            </Menu.Item>
          </>
        )}
        <Menu.Item leftSection={<IconEdit size={14} />} onClick={() => actions.onRename(entry)}>
          Renommer
        </Menu.Item>
        <Menu.Item leftSection={<IconLock size={14} />} onClick={() => actions.onPermissions(entry)}>
          Modifier permissions
        </Menu.Item>
        <Menu.Item color="red" leftSection={<IconTrash size={14} />} onClick={() => actions.onDelete(entry)}>
          Supprimer
        </Menu.Item>
      </Menu.Dropdown>
    </Menu>
  );
}

// The row's menu is mounted only while it is open: a folder of many entries would otherwise carry a
// menu and its floating element for each of them.
export const EntryRow = memo(function EntryRow({ entry, top, menuOpened, actions, onMenuChange }: EntryRowProps) {
  return (
    <Group
      wrap="nowrap"
      gap="sm"
      px="sm"
      data-entry-path={entry.path}
      style={{
        position: "absolute",
        top,
        left: 0,
        right: 0,
        height: ENTRY_ROW_HEIGHT,
        // Above the rows after it, which would otherwise cover its open menu.
        zIndex: menuOpened ? 1 : undefined,
        cursor: "pointer",
        borderBottom: "1px solid var(--mantine-color-dark-6)",
      }}
      onDoubleClick={() => entry.is_directory && actions.onOpen(entry)}
    >
      {entry.is_directory ? <IconFolder size={20} style={{ flexShrink: 0 }} /> : <IconFile size={20} style={{ flexShrink: 0 }} />}
      <Box style={{ flex: 1, minWidth: 0 }}>
        <Text size="sm" truncate>
          {entry.name}
        </Text>
        <Text size="xs" c="dimmed" truncate>
          {entryDetails(entry)}
        </Text>
      </Box>
      {menuOpened ? (
        <EntryMenu entry={entry} actions={actions} onClose={() => onMenuChange(entry, false)} />
      ) : (
        <ActionIcon variant="subtle" size="sm" aria-label="Actions" onClick={() => onMenuChange(entry, true)}>
          <IconDots size={16} />
        </ActionIcon>
      )}
    </Group>
  );
});
