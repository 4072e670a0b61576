import { Center, Tabs, Text } from "@mantine/core";
import { closestCenter, DndContext, PointerSensor, useSensor, useSensors, type DragEndEvent } from "@dnd-kit/core";
import { horizontalListSortingStrategy, SortableContext } from "@dnd-kit/sortable";
import { useEffect, useMemo } from "react";
import type { SshSession } from "@/records";
import { TerminalPanel, type RenderSftpPanel } from "@/terminal/components/terminal-panel";
import { TerminalTab } from "@/terminal/components/terminal-tab";
import { useTabOrder } from "@/terminal/hooks/use-tab-order";
import { useTerminalFitting } from "@/terminal/hooks/use-terminal-fitting";
import { useTerminals } from "@/terminal/hooks/use-terminals";
import { tabLabel } from "@/terminal/tab-label";
import "@/terminal/terminal.css";

export interface TerminalTabsProps {
  activeTerminal: string | null;
  // Changed when the layout around the tabs has changed at the user's press: the shown terminal
  // takes the keyboard back from the control that was pressed.
  keyboardRequests?: number;
  sshConnections: Readonly<Record<string, number>>;
  sessions: SshSession[];
  onTabChange: (connectionId: string) => void;
  onTabClose: (connectionId: string) => void;
  onSftpToggle: (sessionId: number, open: boolean) => void;
  sftpStates: Readonly<Record<string, number | null>>;
  renderSftpPanel: RenderSftpPanel;
}

const area = "var(--mantine-color-dark-7)";

// One tab per open connection, each with its terminal view and, beside it, the SFTP part. It opens
// and closes nothing itself: the layout acts on its callbacks.
export function TerminalTabs(props: TerminalTabsProps) {
  const { activeTerminal, keyboardRequests = 0, sshConnections, sessions, sftpStates } = props;
  const ids = useMemo(() => Object.keys(sshConnections), [sshConnections]);
  const terminals = useTerminals(ids);
  const { order, move } = useTabOrder(sshConnections);
  const fitting = useTerminalFitting(terminals, activeTerminal, sftpStates);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 8 } }));
  // The tab just opened or selected takes the keyboard: the user goes on typing there, not on the
  // tree row or the tab button that was clicked.
  useEffect(() => {
    if (activeTerminal !== null) terminals.focus(activeTerminal, { leaveDialogs: true });
  }, [activeTerminal, terminals, keyboardRequests]);

  if (ids.length === 0) {
    return (
      <Center h="100%">
        <Text c="var(--mantine-color-dimmed)">Aucune connexion active</Text>
      </Center>
    );
  }

  const onDragEnd = ({ active, over }: DragEndEvent) => move(String(active.id), over ? String(over.id) : null);
  return (
    <Tabs
      value={activeTerminal}
      onChange={(value) => value !== null && props.onTabChange(value)}
      keepMounted
      h="100%"
      style={{ display: "flex", flexDirection: "column", background: area }}
    >
      <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
        <SortableContext items={[...order]} strategy={horizontalListSortingStrategy}>
          <Tabs.List style={{ flexShrink: 0 }}>
            {order.map((id) => (
              <TerminalTab
                key={id}
                connectionId={id}
                sessionName={tabLabel(sessions, sshConnections[id] ?? -1)}
                onClose={() => props.onTabClose(id)}
              />
            ))}
          </Tabs.List>
        </SortableContext>
      </DndContext>
      {ids.map((id) => {
        const sessionId = sshConnections[id] ?? -1;
        return (
          <Tabs.Panel
            key={id}
            value={id}
            style={{ flex: 1, minHeight: 0, display: "flex", flexDirection: "column", background: area }}
          >
            <TerminalPanel
              connectionId={id}
              sftpId={sftpStates[id] ?? null}
              isActive={id === activeTerminal}
              fullscreen={fitting.fullscreen}
              panelElement={fitting.panelOf(id)}
              setPanel={(element) => fitting.setPanel(id, element)}
              setContainer={(element) => terminals.setContainer(id, element)}
              onToggleFullscreen={() => void fitting.toggleFullscreen()}
              focusTerminal={(options) => terminals.focus(id, options)}
              onSftpToggle={(open) => props.onSftpToggle(sessionId, open)}
              onLayoutChange={fitting.onLayoutChange}
              renderSftpPanel={props.renderSftpPanel}
            />
          </Tabs.Panel>
        );
      })}
    </Tabs>
  );
}
