import { Menu } from "@mantine/core";
import { IconDownload, IconEdit, IconLock, IconTrash } from "@tabler/icons-react";
import { memo } from "react";
import type { FileEntry } from "@/records";
import { formatDate, formatSize } from "@/sftp/format";
import "@/sftp/components/entry-row.css";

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

// Every row has the same height, so the list can place any of them without drawing the others:
// room for the name and two lines of details, since a narrow panel puts the date on a line of its own.
export const ENTRY_ROW_HEIGHT = 56;

// The size (for a file) and the bullet, then the date: the date is never cut, it moves under the size
// when the row is too narrow for both.
function detailParts(entry: FileEntry): [string, string] {
  return [entry.is_directory ? " •" : `${formatSize(entry.size)} •`, formatDate(entry.modified)];
}

export function entryDetails(entry: FileEntry): string {
  return detailParts(entry).join(" ");
}

const dots = <span className="sftp-entry-icon" data-icon="dots" />;

// The row's menu button, a plain element with the look of a subtle small ActionIcon: one is made
// for every row that scrolls into view.
function menuButton(onClick?: () => void) {
  return (
    <button type="button" className="sftp-entry-menu-button" aria-label="Actions" onClick={onClick}>
      {dots}
    </button>
  );
}

function EntryMenu({ entry, actions, onClose }: { entry: FileEntry; actions: EntryActions; onClose: () => void }) {
  return (
    <Menu opened onChange={(opened) => !opened && onClose()} withinPortal={false} position="bottom-end">
      <Menu.Target>{menuButton()}</Menu.Target>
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
  const [lead, date] = detailParts(entry);
  return (
    <div
      className="sftp-entry-row"
      data-entry-path={entry.path}
      data-menu-open={menuOpened || undefined}
      style={{ top, height: ENTRY_ROW_HEIGHT }}
      onDoubleClick={() => entry.is_directory && actions.onOpen(entry)}
    >
      <span className="sftp-entry-icon" data-icon={entry.is_directory ? "folder" : "file"} />
      <div className="sftp-entry-texts">
        {/* Cut at its end when the panel is narrow: the whole name on hover. */}
        <p className="sftp-entry-name" title={entry.name}>
          {entry.name}
        </p>
        {/* The space between the two parts is where the line may break. */}
        <p className="sftp-entry-details">
          <span>{lead}</span> <span>{date}</span>
        </p>
      </div>
      {menuOpened ? (
        <EntryMenu entry={entry} actions={actions} onClose={() => onMenuChange(entry, false)} />
      ) : (
        menuButton(() => onMenuChange(entry, true))
      )}
    </div>
  );
});
