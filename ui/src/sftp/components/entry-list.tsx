import { Box, Center, Loader, ScrollArea } from "@mantine/core";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { memo, useCallback, useLayoutEffect, useMemo, useReducer, useRef, useState, type RefObject } from "react";
import { flushSync } from "react-dom";
import type { FileEntry } from "@/records";
import { installEntryIcons } from "@/sftp/components/entry-icons";
import { ENTRY_ROW_HEIGHT, EntryRow, type EntryActions } from "@/sftp/components/entry-row";

export interface EntryListProps {
  entries: readonly FileEntry[];
  loading: boolean;
  actions: EntryActions;
}

// Rows drawn beyond each edge of the view, so a scroll shows drawn rows before the next render.
const OVERSCAN = 10;

interface EntryRowsProps {
  entries: readonly FileEntry[];
  viewport: RefObject<HTMLDivElement | null>;
  actions: EntryActions;
}

// The rows in view, drawn again as the list scrolls. Apart from the scroll area, which would
// otherwise be drawn again with them at each step of a scroll.
const EntryRows = memo(function EntryRows({ entries, viewport, actions }: EntryRowsProps) {
  // Before the first rows are painted, from the colours they are drawn in.
  useLayoutEffect(() => {
    if (viewport.current) installEntryIcons(viewport.current);
  });
  const [menuPath, setMenuPath] = useState<string | null>(null);
  const menuIndex = useMemo(
    () => (menuPath === null ? -1 : entries.findIndex((entry) => entry.path === menuPath)),
    [entries, menuPath],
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
  // The rows a scroll brings in are drawn after the frame is painted while the rows already drawn
  // still fill the view, and at once, before the frame is painted, when they would leave a gap:
  // a render forced at every scroll step held each frame back by the time React took.
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const drawn = useRef({ start: 0, end: -1 });
  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => viewport.current,
    estimateSize: () => ENTRY_ROW_HEIGHT,
    overscan: OVERSCAN,
    rangeExtractor,
    useFlushSync: false,
    onChange: (instance, scrolling) => {
      const range = instance.range;
      if (scrolling && range && (range.startIndex < drawn.current.start || range.endIndex > drawn.current.end)) {
        flushSync(redraw);
      }
    },
  });
  // The rows this commit drew, from the range the render just computed.
  useLayoutEffect(() => {
    const range = virtualizer.range;
    drawn.current = range
      ? { start: Math.max(0, range.startIndex - OVERSCAN), end: range.endIndex + OVERSCAN }
      : { start: 0, end: -1 };
  });
  const onMenuChange = useCallback((entry: FileEntry, opened: boolean) => {
    setMenuPath((current) => (opened ? entry.path : current === entry.path ? null : current));
  }, []);

  return (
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
  );
});

// Only the rows in view are drawn: a folder of 100,000 entries costs the page a few dozen rows.
export function EntryList({ entries, loading, actions }: EntryListProps) {
  const viewport = useRef<HTMLDivElement>(null);
  // One actions object for the list's life, calling the latest ones: the panel makes new ones at
  // each of its renders (a transfer's progress among them), which would draw every row again.
  const latest = useRef(actions);
  useLayoutEffect(() => {
    latest.current = actions;
  });
  const rowActions = useMemo<EntryActions>(
    () => ({
      onOpen: (entry) => latest.current.onOpen(entry),
      onEdit: (entry) => latest.current.onEdit(entry),
      onDownload: (entry) => latest.current.onDownload(entry),
      onRename: (entry) => latest.current.onRename(entry),
      onPermissions: (entry) => latest.current.onPermissions(entry),
      onDelete: (entry) => latest.current.onDelete(entry),
    }),
    [],
  );

  return (
    <ScrollArea h="100%" scrollbarSize={8} offsetScrollbars viewportRef={viewport} data-entry-list>
      {loading ? (
        <Center p="md">
          <Loader size="sm" />
        </Center>
      ) : (
        <EntryRows entries={entries} viewport={viewport} actions={rowActions} />
      )}
    </ScrollArea>
  );
}
