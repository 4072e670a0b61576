import { ActionIcon, Box, Group, Menu, Text } from "@mantine/core";
import {
  IconArrowLeft,
  IconEye,
  IconEyeOff,
  IconFilePlus,
  IconFiles,
  IconFolderPlus,
  IconFolders,
  IconHome,
  IconRefresh,
  IconUpload,
} from "@tabler/icons-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { EditorModal } from "@/sftp/components/editor-modal";
import { EntryList } from "@/sftp/components/entry-list";
import type { EntryActions } from "@/sftp/components/entry-row";
import { TextDialog } from "@/sftp/components/text-dialog";
import { DropOverlay, TransferProgress } from "@/sftp/components/transfer-progress";
import { useDirectory } from "@/sftp/hooks/use-directory";
import { useEntryActions } from "@/sftp/hooks/use-entry-actions";
import { useTransfers } from "@/sftp/hooks/use-transfers";
import { parentPath, visibleEntries } from "@/sftp/paths";
import "@/sftp/components/sftp-panel.css";

export interface SftpPanelProps {
  sftpId: number;
  fullscreenContainer: HTMLElement | null;
  // The hosting tab is the one on display: only then does the panel take drops.
  isActive: boolean;
  // Where the keyboard goes once one of the panel's dialogs has closed: the tab's terminal.
  focusTerminal: () => void;
}

const ICON = 18;

export function SftpPanel({ sftpId, fullscreenContainer, isActive, focusTerminal }: SftpPanelProps) {
  const directory = useDirectory(sftpId);
  const { currentPath, homePath, entries, loading, loadDirectory, refresh, currentPathRef } = directory;
  const [showHidden, setShowHidden] = useState(false);
  const actions = useEntryActions({ sftpId, currentPathRef, entries, refresh });
  const queue = useTransfers({ sftpId, isActive, currentPathRef, loadDirectory });
  const { rename, newFolder, newFile, permissions, editor } = actions;
  const shown = useMemo(() => visibleEntries(entries, showHidden), [entries, showHidden]);
  // The dialogs do not hand the focus back to what opened them (a row's menu, gone by then): the
  // user goes on in the terminal.
  const dialogOpen = rename.opened || newFolder.opened || newFile.opened || permissions.opened || editor.opened;
  const wasOpen = useRef(false);
  useEffect(() => {
    if (wasOpen.current && !dialogOpen) focusTerminal();
    wasOpen.current = dialogOpen;
  }, [dialogOpen, focusTerminal]);
  const entryActions: EntryActions = {
    onOpen: (dir) => void loadDirectory(dir.path),
    onEdit: actions.openEditor,
    onDownload: (file) => void queue.downloadFile(file),
    onRename: actions.openRename,
    onPermissions: actions.openPermissions,
    onDelete: actions.deleteEntry,
  };

  return (
    <Box
      data-sftp-panel={sftpId}
      style={{ height: "100%", display: "flex", flexDirection: "column", background: "var(--mantine-color-dark-7)" }}
    >
      {/* A narrow panel puts its buttons under the path rather than hiding the path. */}
      <Group justify="space-between" gap="xs" p="xs" style={{ borderBottom: "1px solid var(--mantine-color-dark-5)" }}>
        <Group gap="xs" wrap="nowrap" style={{ minWidth: 120, flex: "1 1 120px" }}>
          <ActionIcon
            variant="subtle"
            aria-label="Dossier parent"
            disabled={currentPath === "/"}
            onClick={() => void loadDirectory(parentPath(currentPath))}
          >
            <IconArrowLeft size={ICON} />
          </ActionIcon>
          {/* Cut at its start, so the current folder's own name stays in view; the whole path on hover. */}
          <Text size="sm" c="dimmed" className="sftp-current-path" title={currentPath}>
            <bdi data-current-path>{currentPath}</bdi>
          </Text>
        </Group>
        <Group gap={4} wrap="nowrap" ml="auto">
          <ActionIcon
            variant="subtle"
            title={showHidden ? "Masquer les fichiers cachés" : "Afficher les fichiers cachés"}
            onClick={() => setShowHidden((shown) => !shown)}
          >
            {showHidden ? <IconEye size={ICON} /> : <IconEyeOff size={ICON} />}
          </ActionIcon>
          <ActionIcon variant="subtle" title="Retour au répertoire home" onClick={() => void loadDirectory(homePath)}>
            <IconHome size={ICON} />
          </ActionIcon>
          <ActionIcon variant="subtle" aria-label="Actualiser" onClick={() => void refresh()}>
            <IconRefresh size={ICON} />
          </ActionIcon>
          <Menu withinPortal={false} position="bottom-end">
            <Menu.Target>
              <ActionIcon variant="subtle" title="Upload">
                <IconUpload size={ICON} />
              </ActionIcon>
            </Menu.Target>
            <Menu.Dropdown>
              <Menu.Item leftSection={<IconFiles size={14} />} onClick={() => void queue.pickFiles()}>
                Fichiers
              </Menu.Item>
              <Menu.Item leftSection={<IconFolders size={14} />} onClick={() => void queue.pickFolders()}>
                Dossiers
              </Menu.Item>
            </Menu.Dropdown>
          </Menu>
          <ActionIcon variant="subtle" aria-label="Nouveau fichier" onClick={newFile.open}>
            <IconFilePlus size={ICON} />
          </ActionIcon>
          <ActionIcon variant="subtle" aria-label="Nouveau dossier" onClick={newFolder.open}>
            <IconFolderPlus size={ICON} />
          </ActionIcon>
        </Group>
      </Group>
      <Box style={{ flex: 1, minHeight: 0, position: "relative" }}>
        <EntryList entries={shown} loading={loading} actions={entryActions} />
        {queue.dragOver && !loading && <DropOverlay />}
      </Box>
      <TransferProgress transfers={queue.transfers} onCancel={queue.cancelTransfer} />
      <TextDialog
        title="Renommer"
        placeholder="Nouveau nom"
        confirmLabel="Renommer"
        dialog={rename}
        container={fullscreenContainer}
      />
      <TextDialog
        title="Nouveau dossier"
        placeholder="Nom du dossier"
        confirmLabel="Créer"
        dialog={newFolder}
        container={fullscreenContainer}
      />
      <TextDialog
        title="Nouveau fichier"
        placeholder="Nom du fichier (ex: script.py)"
        confirmLabel="Créer"
        dialog={newFile}
        container={fullscreenContainer}
      />
      <TextDialog
        title="Modifier les permissions"
        placeholder="Permissions en octal (ex: 644, 755)"
        description="Format octal: lecture=4, écriture=2, exécution=1"
        confirmLabel="Appliquer"
        dialog={permissions}
        container={fullscreenContainer}
      />
      <EditorModal
        opened={editor.opened}
        fileName={editor.file?.name ?? null}
        text={editor.text}
        container={fullscreenContainer}
        onTextChange={editor.setText}
        onClose={editor.close}
        onSave={editor.save}
      />
    </Box>
  );
}
