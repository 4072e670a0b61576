import { closestCenter, DndContext, PointerSensor, useSensor, useSensors } from "@dnd-kit/core";
import { SortableContext, verticalListSortingStrategy } from "@dnd-kit/sortable";
import { Button, Group, ScrollArea, Stack } from "@mantine/core";
import { IconFolder, IconPlus } from "@tabler/icons-react";
import { useState } from "react";
import type { Folder, SshSession } from "@/records";
import { FolderItem } from "@/sessions/components/folder-item";
import { FolderNameDialog } from "@/sessions/components/folder-name-dialog";
import { RootDropZone } from "@/sessions/components/root-drop-zone";
import { SessionFormModal } from "@/sessions/components/session-form-modal";
import { SessionItem } from "@/sessions/components/session-item";
import { useSessionTree } from "@/sessions/hooks/use-session-tree";
import { folderDragId, inOrder } from "@/sessions/tree-order";

export interface SessionTreeProps {
  sessions: SshSession[];
  folders: Folder[];
  onConnect: (sessionId: number) => void;
  onReload: () => void;
  activeConnections: Readonly<Record<string, number>>;
}

export function SessionTree({ sessions, folders, onConnect, onReload }: SessionTreeProps) {
  const tree = useSessionTree(sessions, folders, onReload);
  const [newSessionOpen, setNewSessionOpen] = useState(false);
  const [editSession, setEditSession] = useState<SshSession | null>(null);
  // Clicks and double-clicks never start a drag.
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 8 } }));

  const orderedFolders = inOrder(folders, tree.folderOrder);
  const orderedSessions = inOrder(sessions, tree.sessionOrder);
  const rootSessions = orderedSessions.filter((session) => session.folder_id === null);

  const renderSession = (session: SshSession, indent: number, hidden = false) => (
    <SessionItem
      key={session.id}
      session={session}
      indent={indent}
      hidden={hidden}
      isDragging={tree.activeDrag === session.id}
      hostname={tree.hostname}
      onConnect={onConnect}
      onEdit={setEditSession}
      onDuplicate={(target) => void tree.duplicateSession(target)}
      onDelete={(target) => void tree.deleteSession(target)}
    />
  );

  return (
    <Stack gap="sm" h="100%" style={{ minHeight: 0 }}>
      <Group gap="xs" grow>
        <Button variant="light" leftSection={<IconPlus size={16} />} onClick={() => setNewSessionOpen(true)}>
          Session
        </Button>
        <Button variant="light" leftSection={<IconFolder size={16} />} onClick={() => tree.newFolder.open(null, "")}>
          Dossier
        </Button>
      </Group>

      <FolderNameDialog
        opened={tree.newFolder.opened}
        title="Créer un dossier"
        label="Nom du dossier"
        placeholder="Entrez le nom du dossier"
        confirmLabel="Créer"
        busy={tree.newFolder.busy}
        value={tree.newFolder.text}
        onChange={tree.newFolder.setText}
        onClose={tree.newFolder.close}
        onConfirm={() => void tree.newFolder.confirm()}
      />
      <SessionFormModal
        opened={newSessionOpen || editSession !== null}
        onClose={() => {
          setNewSessionOpen(false);
          setEditSession(null);
        }}
        onReload={onReload}
        editSession={editSession}
        sessions={sessions}
      />
      <FolderNameDialog
        opened={tree.renaming.opened}
        title="Renommer le dossier"
        label="Nouveau nom"
        placeholder="Entrez le nouveau nom"
        confirmLabel="Renommer"
        value={tree.renaming.text}
        onChange={tree.renaming.setText}
        onClose={tree.renaming.close}
        onConfirm={() => void tree.renaming.confirm()}
      />

      <ScrollArea style={{ flex: 1, minHeight: 0 }} scrollbarSize={8} offsetScrollbars>
        <DndContext
          sensors={sensors}
          collisionDetection={closestCenter}
          onDragStart={({ active }) => tree.setActiveDrag(active.id)}
          onDragCancel={() => tree.setActiveDrag(null)}
          onDragEnd={({ active, over }) => void tree.endDrag(active.id, over?.id ?? null)}
        >
          <Stack gap="xs">
            <SortableContext
              items={orderedFolders.map((folder) => folderDragId(folder.id))}
              strategy={verticalListSortingStrategy}
            >
              {orderedFolders.map((folder) => (
                <FolderItem
                  key={folder.id}
                  folder={folder}
                  isExpanded={tree.expanded.has(folder.id)}
                  folderSessions={orderedSessions.filter((session) => session.folder_id === folder.id)}
                  isDragging={tree.activeDrag === folderDragId(folder.id)}
                  onToggle={tree.toggleFolder}
                  onDelete={(target) => void tree.deleteFolder(target)}
                  onRename={(folder) => tree.renaming.open(folder, folder.name)}
                  renderSession={(session, hidden) => renderSession(session, 1, hidden)}
                />
              ))}
            </SortableContext>
            <RootDropZone hasActiveDrag={tree.activeDrag !== null} isEmpty={rootSessions.length === 0}>
              <SortableContext items={rootSessions.map((session) => session.id)} strategy={verticalListSortingStrategy}>
                <Stack gap={4}>{rootSessions.map((session) => renderSession(session, 0))}</Stack>
              </SortableContext>
            </RootDropZone>
          </Stack>
        </DndContext>
      </ScrollArea>
    </Stack>
  );
}
