import { Box, Center, Loader, ScrollArea } from "@mantine/core";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { useCallback, useMemo, useRef, useState } from "react";
import type { FileEntry } from "@/records";
import { ENTRY_ROW_HEIGHT, EntryRow, type EntryActions } from "@/sftp/components/entry-row";

export interface EntryListProps {
  entries: readonly FileEntry[];
  loading: boolean;
  actions: EntryActions;
}

// Rows drawn beyond each edge of the view, so a scroll shows drawn rows before the next render.
const OVERSCAN = 10;

// Only the rows in view are drawn: a folder of 100,000 entries costs the page a few dozen rows.
export function EntryList({ entries, loading, actions }: EntryListProps) {
  const viewport = useRef<HTMLDivElement>(null);
  const [menuPath, setMenuPath] = useState<string | null>(null);
  const count = loading ? 0 : entries.length;
  const menuIndex = useMemo(
    () => (menuPath === null || loading ? -1 : entries.findIndex((entry) => entry.path === menuPath)),
    [entries, menuPath, loading],
  );
  // The row with the open menu stays drawn while it is scrolled out of view, so the menu stays open.
  const rangeExtractor = useCallback(
    (range: Range) => {
      const indexes = defaultRangeExtractor(range);
      if (menuIndex < 0 || indexes.includes(menuIndex)) return indexes;
      return [...indexes, menuIndex].sort((a, b) => a - b);
    },
    [menuIndex],
  );
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => viewport.current,
    estimateSize: () => ENTRY_ROW_HEIGHT,
    overscan: OVERSCAN,
    rangeExtractor,
  });
  const onMenuChange = useCallback((entry: FileEntry, opened: boolean) => {
    setMenuPath((current) => (opened ? entry.path : current === entry.path ? null : current));
  }, []);

  return (
    <ScrollArea h="100%" scrollbarSize={8} offsetScrollbars viewportRef={viewport} data-entry-list>
      {loading ? (
        <Center p="md">
          <Loader size="sm" />
        </Center>
      ) : (
        <Box style={{ position: "relative", height: virtualizer.getTotalSize() }}>
          {virtualizer.getVirtualItems().map((item) => {
            const entry = entries[item.index];
            if (!entry) return null;
            return (
              <EntryRow
                key={entry.path}
                entry={entry}
                top={item.start}
                menuOpened={item.index === menuIndex}
                actions={actions}
                onMenuChange={onMenuChange}
              />
            );
          })}
        </Box>
      )}
    </ScrollArea>
  );
}
