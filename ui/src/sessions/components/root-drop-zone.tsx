import { useDroppable } from "@dnd-kit/core";
import { Box, Text } from "@mantine/core";
import type { ReactNode } from "react";
import { ROOT_DROP } from "@/sessions/tree-order";

export interface RootDropZoneProps {
  children: ReactNode;
  hasActiveDrag: boolean;
  isEmpty: boolean;
}

export function RootDropZone({ children, hasActiveDrag, isEmpty }: RootDropZoneProps) {
  const { setNodeRef, isOver } = useDroppable({ id: ROOT_DROP });
  const look = isOver
    ? { backgroundColor: "var(--mantine-color-red-9)", border: "2px dashed var(--mantine-color-red-5)", minHeight: 100 }
    : hasActiveDrag
      ? {
          backgroundColor: "var(--mantine-color-dark-6)",
          border: "2px dashed var(--mantine-color-dark-4)",
          minHeight: 100,
        }
      : { border: "2px dashed transparent" };

  return (
    <Box ref={setNodeRef} data-root-zone p={8} style={{ borderRadius: 8, transition: "all 0.2s ease", ...look }}>
      {isOver && (
        <Text ta="center" c="red.5" size="14px" fw={500}>
          Déposer ici pour déplacer à la racine
        </Text>
      )}
      {!isOver && hasActiveDrag && isEmpty && (
        <Text ta="center" c="dark.3" size="14px">
          Glissez ici pour déplacer vers la racine
        </Text>
      )}
      {children}
    </Box>
  );
}
