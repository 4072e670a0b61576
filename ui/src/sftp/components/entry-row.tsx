import { ActionIcon, Box, Group, Menu, Text } from "@mantine/core";
import { IconDots, IconDownload, IconEdit, IconFile, IconFolder, IconLock, IconTrash } from "@tabler/icons-react";
import type { FileEntry } from "@/records";
import { formatDate, formatSize } from "@/sftp/format";

export interface EntryRowProps {
  entry: FileEntry;
  onOpen: (entry: FileEntry) => void;
  onEdit: (entry: FileEntry) => void;
  onDownload: (entry: FileEntry) => void;
  onRename: (entry: FileEntry) => void;
  onPermissions: (entry: FileEntry) => void;
  onDelete: (entry: FileEntry) => void;
}

export function entryDetails(entry: FileEntry): string {
  const date = formatDate(entry.modified);
  return entry.is_directory ? ` • ${date}` : `${formatSize(entry.size)} • ${date}`;
}

export function EntryRow({ entry, onOpen, onEdit, onDownload, onRename, onPermissions, onDelete }: EntryRowProps) {
  return (
    <Group
      wrap="nowrap"
      gap="sm"
      px="sm"
      py={6}
      data-entry-path={entry.path}
      style={{ cursor: "pointer", borderBottom: "1px solid var(--mantine-color-dark-6)" }}
      onDoubleClick={() => entry.is_directory && onOpen(entry)}
    >
      {entry.is_directory ? <IconFolder size={20} /> : <IconFile size={20} />}
      <Box style={{ flex: 1, minWidth: 0 }}>
        <Text size="sm" truncate>
          {entry.name}
        </Text>
        <Text size="xs" c="dimmed">
          {entryDetails(entry)}
        </Text>
      </Box>
      <Menu withinPortal={false} position="bottom-end">
        <Menu.Target>
          <ActionIcon variant="subtle" size="sm" aria-label="Actions">
            <IconDots size={16} />
          </ActionIcon>
        </Menu.Target>
        <Menu.Dropdown>
          {!entry.is_directory && (
            <>
              <Menu.Item leftSection={<IconEdit size={14} />} onClick={() => onEdit(entry)}>
                Éditer
              </Menu.Item>
              <Menu.Item leftSection={<IconDownload size={14} />} onClick={() => onDownload(entry)}>
                Télécharger
              </Menu.Item>
            </>
          )}
          <Menu.Item leftSection={<IconEdit size={14} />} onClick={() => onRename(entry)}>
            Renommer
          </Menu.Item>
          <Menu.Item leftSection={<IconLock size={14} />} onClick={() => onPermissions(entry)}>
            Modifier permissions
          </Menu.Item>
          <Menu.Item color="red" leftSection={<IconTrash size={14} />} onClick={() => onDelete(entry)}>
            Supprimer
          </Menu.Item>
        </Menu.Dropdown>
      </Menu>
    </Group>
  );
}
