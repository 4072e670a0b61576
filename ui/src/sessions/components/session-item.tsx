import { useSortable } from "@dnd-kit/sortable";
import { Box, Group, Text } from "@mantine/core";
import { IconCopy, IconEdit, IconKey, IconTerminal, IconTrash } from "@tabler/icons-react";
import type { SshSession } from "@/records";
import { translate, useDragShift } from "@/sessions/components/drag-style";
import { RowMenu } from "@/sessions/components/row-menu";

export interface SessionItemProps {
  session: SshSession;
  indent: number;
  isDragging: boolean;
  hostname: string;
  // Rows of a closed folder stay mounted but are no drop targets: folded to no
  // height they would stand over the rows below.
  hidden?: boolean;
  onConnect: (sessionId: number) => void;
  onEdit: (session: SshSession) => void;
  onDuplicate: (session: SshSession) => void;
  onDelete: (session: SshSession) => void;
}

export function sessionSubtitle(session: SshSession, hostname: string): string {
  return session.session_type === "local" ? hostname : `${session.username}@${session.host}:${session.port}`;
}

export function SessionItem({
  session,
  indent,
  isDragging,
  hostname,
  hidden = false,
  onConnect,
  onEdit,
  onDuplicate,
  onDelete,
}: SessionItemProps) {
  const sortable = useSortable({ id: session.id, disabled: hidden });
  const { attributes, listeners, setNodeRef, transition } = sortable;
  const shift = useDragShift(session.id);
  const transform = sortable.transform ?? (sortable.isDragging ? shift : null);
  const Icon = session.auth_type === "key" && session.session_type !== "local" ? IconKey : IconTerminal;

  return (
    <Box
      ref={setNodeRef}
      {...attributes}
      {...listeners}
      data-session-id={session.id}
      onDoubleClick={() => onConnect(session.id)}
      style={{
        borderRadius: 8,
        backgroundColor: "var(--mantine-color-dark-6)",
        // In the style, not as a style prop: Mantine's padding prop would win over the indent.
        padding: "var(--mantine-spacing-sm)",
        paddingLeft: 12 + indent * 20,
        cursor: isDragging ? "grabbing" : "grab",
        opacity: isDragging ? 0.5 : 1,
        transform: translate(transform),
        transition: transition ?? "transform 250ms ease",
      }}
    >
      <Group gap="xs" wrap="nowrap" justify="space-between">
        <Group gap="xs" wrap="nowrap" style={{ minWidth: 0, flex: 1 }}>
          <Icon size={16} style={{ flexShrink: 0 }} />
          <Box style={{ minWidth: 0 }}>
            <Text size="sm" fw={500} truncate="end">
              {session.name}
            </Text>
            <Text size="xs" c="dimmed" truncate="end">
              {sessionSubtitle(session, hostname)}
            </Text>
          </Box>
        </Group>
        <RowMenu
          label="Actions de la session"
          entries={[
            { label: "Modifier", icon: <IconEdit size={14} />, onSelect: () => onEdit(session) },
            { label: "Dupliquer", icon: <IconCopy size={14} />, onSelect: () => onDuplicate(session) },
            { label: "Supprimer", icon: <IconTrash size={14} />, danger: true, onSelect: () => onDelete(session) },
          ]}
        />
      </Group>
    </Box>
  );
}
