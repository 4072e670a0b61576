import { SortableContext, useSortable, verticalListSortingStrategy } from "@dnd-kit/sortable";
import { Box, Collapse, Group, Stack, Text, UnstyledButton } from "@mantine/core";
import {
  IconChevronDown,
  IconChevronRight,
  IconEdit,
  IconFolder,
  IconFolderOpen,
  IconTrash,
} from "@tabler/icons-react";
import type { ReactNode } from "react";
import type { Folder, SshSession } from "@/records";
import { translate } from "@/sessions/components/drag-style";
import { RowMenu } from "@/sessions/components/row-menu";
import { folderDragId } from "@/sessions/tree-order";

export interface FolderItemProps {
  folder: Folder;
  isExpanded: boolean;
  folderSessions: SshSession[];
  isDragging: boolean;
  onToggle: (folderId: number) => void;
  onDelete: (folder: Folder) => void;
  onRename: (folder: Folder) => void;
  renderSession: (session: SshSession, hidden: boolean) => ReactNode;
}

const noShrink = { flexShrink: 0 };

export function FolderItem({
  folder,
  isExpanded,
  folderSessions,
  isDragging,
  onToggle,
  onDelete,
  onRename,
  renderSession,
}: FolderItemProps) {
  // The header is the drop target; the whole folder moves with it.
  const { attributes, listeners, setNodeRef, transform, transition, isOver } = useSortable({
    id: folderDragId(folder.id),
  });
  const over = isOver && !isDragging;

  return (
    <Box
      data-folder-id={folder.id}
      style={{ opacity: isDragging ? 0.5 : 1, transform: translate(transform), transition }}
    >
      <Box
        ref={setNodeRef}
        {...attributes}
        {...listeners}
        data-folder-header={folder.id}
        p="sm"
        style={{
          borderRadius: 8,
          backgroundColor: over ? "var(--mantine-color-red-9)" : "var(--mantine-color-dark-7)",
          border: `2px solid ${over ? "var(--mantine-color-red-5)" : "transparent"}`,
          cursor: isDragging ? "grabbing" : "grab",
          transition: "all 0.2s ease",
        }}
      >
        <Group gap="xs" wrap="nowrap" justify="space-between">
          <UnstyledButton onClick={() => onToggle(folder.id)} style={{ flex: 1, minWidth: 0 }}>
            <Group gap="xs" wrap="nowrap">
              {/* Icons keep their size beside a long name, which is the part that gives way. */}
              {isExpanded ? (
                <IconChevronDown size={16} style={noShrink} />
              ) : (
                <IconChevronRight size={16} style={noShrink} />
              )}
              {isExpanded ? <IconFolderOpen size={16} style={noShrink} /> : <IconFolder size={16} style={noShrink} />}
              {/* The count reads with the name, closer than the icons: the name keeps that room. */}
              <Group gap={4} wrap="nowrap" style={{ minWidth: 0 }}>
                <Text size="sm" fw={500} truncate="end">
                  {folder.name}
                </Text>
                <Text size="sm" c="dimmed" style={noShrink}>
                  ({folderSessions.length})
                </Text>
              </Group>
            </Group>
          </UnstyledButton>
          <RowMenu
            label="Actions du dossier"
            entries={[
              { label: "Renommer", icon: <IconEdit size={14} />, onSelect: () => onRename(folder) },
              { label: "Supprimer", icon: <IconTrash size={14} />, danger: true, onSelect: () => onDelete(folder) },
            ]}
          />
        </Group>
      </Box>
      <Collapse in={isExpanded} keepMounted>
        <SortableContext items={folderSessions.map((session) => session.id)} strategy={verticalListSortingStrategy}>
          <Stack gap={4} mt={4}>
            {folderSessions.map((session) => renderSession(session, !isExpanded))}
          </Stack>
        </SortableContext>
      </Collapse>
    </Box>
  );
}
