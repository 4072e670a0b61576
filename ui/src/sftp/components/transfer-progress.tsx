import { ActionIcon, Box, Card, Group, Progress, ScrollArea, Text } from "@mantine/core";
import { IconX } from "@tabler/icons-react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { formatSize } from "@/sftp/format";
import { middleCut } from "@/sftp/middle-cut";
import type { TransferRow, TransferStore } from "@/sftp/transfer-store";
import { statusText, type TransferItem } from "@/sftp/transfers";

export interface TransferProgressProps {
  transfers: TransferStore;
  onCancel: (id: string) => void;
}

// Extra-small spacing of the theme, between the rows of the section.
const ROW_GAP = 10;
const OVERSCAN = 5;
const estimatedHeight = (row: TransferRow | undefined) => (row?.kind === "group" ? 17 : 67);

// One canvas for every card's measures: a text's width in the card's font, without a layout.
let measureContext: CanvasRenderingContext2D | null | undefined;
function textWidth(text: string, font: string): number | null {
  measureContext ??= document.createElement("canvas").getContext("2d");
  if (!measureContext) return null;
  measureContext.font = font;
  return measureContext.measureText(text).width;
}

// The name gives way in its middle when the card is too narrow for it: its first characters, an
// ellipsis and its end with the extension, measured against the room the card gives it now. The
// whole name shows on hover.
function FileName({ name }: { name: string }) {
  const element = useRef<HTMLParagraphElement>(null);
  const [shown, setShown] = useState(name);
  useLayoutEffect(() => {
    const box = element.current;
    if (!box || typeof ResizeObserver !== "function") return setShown(name);
    const fit = () => {
      const style = getComputedStyle(box);
      const room = box.clientWidth;
      // Half a pixel spare: the canvas and the page may round a text's width apart.
      const fits = (text: string) => (textWidth(text, style.font) ?? 0) <= room - 0.5;
      setShown(room > 0 ? middleCut(name, fits) : name);
    };
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(box);
    return () => observer.disconnect();
  }, [name]);
  return (
    <Text ref={element} size="xs" fw={500} title={name} truncate="end">
      {shown}
    </Text>
  );
}

// The card's item as the store has it now. The figure is drawn as progress comes, not at the
// section's slower pace: a cancel stops the upload near the figure the user saw when pressing. A
// completed item waits for the section, which takes its card away.
function useLiveItem(transfers: TransferStore, item: TransferItem): TransferItem {
  const live = useSyncExternalStore(transfers.subscribe, () => transfers.get(item.id) ?? item);
  return live.status === "completed" ? item : live;
}

// A card is drawn again only when its own item changed. A running card keeps one height from its
// first draw to its end (the figures' line and the bar there from the start): a card that grew as
// progress came in would move its cancel button from under the pointer.
const TransferCard = memo(function TransferCard({
  transfers,
  item: placed,
  onCancel,
}: {
  transfers: TransferStore;
  item: TransferItem;
  onCancel: (id: string) => void;
}) {
  const item = useLiveItem(transfers, placed);
  const stopped = item.status === "error" || item.status === "cancelled";
  const running = item.status === "active" || item.status === "pending";
  // The figures have a line of their own, under the name, so the name keeps the first line's room.
  const figures =
    item.currentFile === undefined && item.total > 0
      ? `(${formatSize(item.progress)} / ${formatSize(item.total)})`
      : null;
  return (
    <Card withBorder p="xs" data-transfer-id={item.id} data-transfer-status={item.status}>
      <Group justify="space-between" wrap="nowrap" gap="xs">
        <Box style={{ minWidth: 0, flex: 1 }}>
          <FileName name={item.fileName} />
        </Box>
        <Group gap={4} wrap="nowrap" style={{ flexShrink: 0 }}>
          <Text size="xs" c={stopped ? "red" : "dimmed"} style={{ whiteSpace: "nowrap" }}>
            {statusText(item)}
          </Text>
          {running && (
            <ActionIcon
              size="xs"
              color="red"
              variant="subtle"
              title="Annuler le transfert"
              onClick={() => onCancel(item.id)}
            >
              <IconX size={14} />
            </ActionIcon>
          )}
        </Group>
      </Group>
      {item.currentFile !== undefined ? (
        <Text size="xs" c="dimmed" fs="italic" truncate="end" title={item.currentFile}>
          → {item.currentFile}
        </Text>
      ) : (
        (figures !== null || running) && (
          <Text size="xs" c="dimmed" style={{ whiteSpace: "nowrap" }}>
            {figures ?? "\u00a0"}
          </Text>
        )
      )}
      {!stopped && (
        <Progress size="sm" color="red" mt={4} value={item.total > 0 ? (item.progress / item.total) * 100 : 0} />
      )}
      {item.status === "error" && item.error !== undefined && (
        <Text size="xs" c="red" mt={4}>
          {item.error}
        </Text>
      )}
    </Card>
  );
});

const GroupHeader = memo(function GroupHeader({
  folderName,
  finished,
  count,
}: {
  folderName: string;
  finished: number;
  count: number;
}) {
  return (
    <Group gap={4}>
      <Text size="xs" fw={600} c="dimmed">
        📁 {folderName}
      </Text>
      <Text size="xs" c="dimmed">
        ({finished}/{count})
      </Text>
    </Group>
  );
});

// Files of a folder upload end one after the other, each a change, and a redraw of the section
// costs the window far more than an upload of a small file: the section shows a change at once
// after a quiet while, and otherwise at most once an interval, with the latest state.
export const REDRAW_MS = 500;

function useThrottledRedraw(transfers: TransferStore): void {
  const [, setVersion] = useState(transfers.getVersion());
  useEffect(() => {
    // Set for an interval after each redraw; a change meanwhile waits for its end.
    let resting: ReturnType<typeof setTimeout> | null = null;
    let changed = false;
    const redraw = () => {
      changed = false;
      setVersion(transfers.getVersion());
      resting = setTimeout(() => {
        resting = null;
        if (changed) redraw();
      }, REDRAW_MS);
    };
    const stop = transfers.subscribe(() => {
      if (resting === null) redraw();
      else changed = true;
    });
    setVersion(transfers.getVersion());
    return () => {
      stop();
      if (resting !== null) clearTimeout(resting);
    };
  }, [transfers]);
}

// Shown while at least one transfer is not completed; failed and cancelled ones stay. A folder of
// thousands of files is thousands of cards: only those in view are drawn.
export function TransferProgress({ transfers, onCancel }: TransferProgressProps) {
  useThrottledRedraw(transfers);
  const viewport = useRef<HTMLDivElement>(null);
  const count = transfers.rowCount;
  const estimateSize = useCallback((index: number) => estimatedHeight(transfers.row(index)), [transfers]);
  // Rows are placed and measured by their place, not by their transfer: as files end, the next
  // ones move up into places already measured and into elements already there. Keyed by transfer,
  // each redraw would mount new cards whose measures each lay out all the queued rows again.
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => viewport.current,
    estimateSize,
    gap: ROW_GAP,
    overscan: OVERSCAN,
  });
  if (count === 0) return null;
  return (
    <Box
      p="xs"
      style={{
        borderTop: "1px solid var(--mantine-color-dark-5)",
        maxHeight: 200,
        display: "flex",
        flexDirection: "column",
      }}
    >
      <Text size="sm" fw={500} mb={4}>
        Transferts en cours
      </Text>
      <ScrollArea scrollbarSize={8} offsetScrollbars viewportRef={viewport} style={{ flex: 1, minHeight: 0 }}>
        <Box style={{ position: "relative", height: virtualizer.getTotalSize() }}>
          {virtualizer.getVirtualItems().map((virtual) => {
            const row = transfers.row(virtual.index);
            if (!row) return null;
            return (
              <Box
                key={virtual.key}
                ref={virtualizer.measureElement}
                data-index={virtual.index}
                data-transfer-group={row.kind === "group" ? row.folderName : undefined}
                style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${virtual.start}px)` }}
              >
                {row.kind === "group" ? (
                  <GroupHeader folderName={row.folderName} finished={row.finished} count={row.count} />
                ) : (
                  <TransferCard transfers={transfers} item={row.item} onCancel={onCancel} />
                )}
              </Box>
            );
          })}
        </Box>
      </ScrollArea>
    </Box>
  );
}

export function DropOverlay() {
  return (
    <Box
      style={{
        position: "absolute",
        inset: 0,
        zIndex: 1000,
        background: "rgba(255, 165, 0, 0.1)",
        border: "2px dashed var(--mantine-color-red-5)",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
      }}
    >
      <Text size="lg" c="red.5">
        Déposer les fichiers ici
      </Text>
    </Box>
  );
}
