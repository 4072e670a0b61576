import { ActionIcon, Box, Card, Group, Progress, ScrollArea, Stack, Text } from "@mantine/core";
import { IconX } from "@tabler/icons-react";
import { formatSize } from "@/sftp/format";
import { statusText, unfinishedGroups, type TransferItem } from "@/sftp/transfers";

export interface TransferProgressProps {
  transfers: readonly TransferItem[];
  onCancel: (id: string) => void;
}

function TransferCard({ item, onCancel }: { item: TransferItem; onCancel: (id: string) => void }) {
  const stopped = item.status === "error" || item.status === "cancelled";
  const running = item.status === "active" || item.status === "pending";
  return (
    <Card withBorder p="xs" data-transfer-id={item.id} data-transfer-status={item.status}>
      <Group justify="space-between" wrap="nowrap" gap="xs">
        <Box style={{ minWidth: 0 }}>
          <Group gap={4} wrap="nowrap">
            <Text size="xs" fw={500} truncate>
              {item.fileName}
            </Text>
            {item.total > 0 && item.currentFile === undefined && (
              <Text size="xs" c="dimmed">
                ({formatSize(item.progress)} / {formatSize(item.total)})
              </Text>
            )}
          </Group>
          {item.currentFile !== undefined && (
            <Text size="xs" c="dimmed" fs="italic">
              → {item.currentFile}
            </Text>
          )}
        </Box>
        <Group gap={4} wrap="nowrap">
          <Text size="xs" c={stopped ? "red" : "dimmed"}>
            {statusText(item)}
          </Text>
          {running && (
            <ActionIcon size="xs" color="red" variant="subtle" title="Annuler le transfert" onClick={() => onCancel(item.id)}>
              <IconX size={14} />
            </ActionIcon>
          )}
        </Group>
      </Group>
      {!stopped && item.total > 0 && <Progress size="sm" color="red" mt={4} value={(item.progress / item.total) * 100} />}
      {item.status === "error" && item.error !== undefined && (
        <Text size="xs" c="red" mt={4}>
          {item.error}
        </Text>
      )}
    </Card>
  );
}

// Shown while at least one transfer is not completed; failed and cancelled ones stay.
export function TransferProgress({ transfers, onCancel }: TransferProgressProps) {
  const groups = unfinishedGroups(transfers);
  if (groups.length === 0) return null;
  return (
    <Box p="xs" style={{ borderTop: "1px solid var(--mantine-color-dark-5)", maxHeight: 200, display: "flex", flexDirection: "column" }}>
      <Text size="sm" fw={500} mb={4}>
        Transferts en cours
      </Text>
      <ScrollArea scrollbarSize={8} offsetScrollbars style={{ flex: 1, minHeight: 0 }}>
        <Stack gap="xs">
          {groups.map((group) => (
            <Stack gap="xs" key={group.folderName ?? ""} data-transfer-group={group.folderName ?? ""}>
              {group.folderName !== null && (
                <Group gap={4}>
                  <Text size="xs" fw={600} c="dimmed">
                    📁 {group.folderName}
                  </Text>
                  <Text size="xs" c="dimmed">
                    ({group.finished}/{group.count})
                  </Text>
                </Group>
              )}
              {group.items.map((item) => (
                <TransferCard key={item.id} item={item} onCancel={onCancel} />
              ))}
            </Stack>
          ))}
        </Stack>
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
