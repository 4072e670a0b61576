import { Box, Tabs } from "@mantine/core";
import { useSortable } from "@dnd-kit/sortable";
import { IconX } from "@tabler/icons-react";

export interface TerminalTabProps {
  connectionId: string;
  sessionName: string;
  onClose: () => void;
}

// One label of the tab strip, dragged to change the strip's order.
export function TerminalTab({ connectionId, sessionName, onClose }: TerminalTabProps) {
  const { setNodeRef, listeners, transform, transition, isDragging } = useSortable({ id: connectionId });
  return (
    <Tabs.Tab
      ref={setNodeRef}
      value={connectionId}
      data-connection-id={connectionId}
      // A long name is cut to the strip with an ellipsis, so the close mark stays in reach; the
      // whole name shows on hover.
      title={sessionName}
      classNames={{ tab: "terminal-tab", tabLabel: "terminal-tab-label", tabSection: "terminal-tab-section" }}
      {...listeners}
      style={{
        transform: transform ? `translate3d(${Math.round(transform.x)}px, ${Math.round(transform.y)}px, 0)` : undefined,
        transition,
        opacity: isDragging ? 0.5 : 1,
      }}
      rightSection={
        <Box
          component="span"
          role="button"
          aria-label="Fermer"
          className="terminal-tab-close"
          // Neither a drag nor a selection starts on the close mark.
          onPointerDown={(event) => event.stopPropagation()}
          onClick={(event) => {
            event.stopPropagation();
            onClose();
          }}
        >
          <IconX size={14} />
        </Box>
      }
    >
      {sessionName}
    </Tabs.Tab>
  );
}
