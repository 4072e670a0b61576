import { ActionIcon, Menu } from "@mantine/core";
import { IconDots } from "@tabler/icons-react";
import type { MouseEvent, ReactNode } from "react";

export interface RowMenuEntry {
  label: string;
  icon: ReactNode;
  danger?: boolean;
  onSelect: () => void;
}

// Clicks on the button or an entry go no further than the menu: the row under
// it neither toggles nor connects.
const stop = (event: MouseEvent) => event.stopPropagation();

export function RowMenu({ label, entries }: { label: string; entries: RowMenuEntry[] }) {
  return (
    <Menu width={200} shadow="md" withinPortal>
      <Menu.Target>
        <ActionIcon variant="subtle" color="gray" aria-label={label} onClick={stop} onDoubleClick={stop}>
          <IconDots size={16} />
        </ActionIcon>
      </Menu.Target>
      <Menu.Dropdown onClick={stop} onDoubleClick={stop}>
        {entries.map((entry) => (
          <Menu.Item
            key={entry.label}
            leftSection={entry.icon}
            color={entry.danger ? "red" : undefined}
            onClick={(event) => {
              stop(event);
              entry.onSelect();
            }}
          >
            {entry.label}
          </Menu.Item>
        ))}
      </Menu.Dropdown>
    </Menu>
  );
}
