import { ActionIcon, Box, Group, Text, Tooltip } from "@mantine/core";
import { IconFolders, IconMaximize, IconMinimize, IconX } from "@tabler/icons-react";
import { useEffect, useRef, type ReactNode } from "react";
import { Group as Split, Panel, Separator } from "react-resizable-panels";
import { isLocalShell } from "@/terminal/api";

// What a tab gives the SFTP panel it hosts beside its terminal.
export interface HostedSftpPanelProps {
  sftpId: number;
  fullscreenContainer: HTMLElement | null;
  // This tab is the one displayed.
  isActive: boolean;
  // Gives the keyboard back to the tab's terminal (a dialog of the panel has closed).
  focusTerminal: () => void;
}

export type RenderSftpPanel = (props: HostedSftpPanelProps) => ReactNode;

export interface TerminalPanelProps {
  connectionId: string;
  sftpId: number | null;
  isActive: boolean;
  fullscreen: boolean;
  panelElement: HTMLElement | null;
  setPanel: (element: HTMLDivElement | null) => void;
  setContainer: (element: HTMLDivElement | null) => void;
  onToggleFullscreen: () => void;
  focusTerminal: (options?: { leaveDialogs?: boolean }) => void;
  onSftpToggle: (open: boolean) => void;
  onLayoutChange: () => void;
  renderSftpPanel: RenderSftpPanel;
}

const divider = "1px solid var(--mantine-color-dark-5)";
// In pixels: the SFTP part's whole toolbar, and a row's date beside its icon and menu.
const SFTP_MIN_WIDTH = 260;

// A tab's panel: the terminal with its toolbar and, while the tab has SFTP open, the split with the
// SFTP part at its right.
export function TerminalPanel(props: TerminalPanelProps) {
  const { connectionId, sftpId, isActive, fullscreen, panelElement, onSftpToggle } = props;
  const sftpOpen = sftpId !== null;
  // Once the SFTP part has opened or closed, the shown terminal has the keyboard again: the button
  // that was pressed has gone, and the split's rebuild has moved the terminal's view. A session
  // that answers late leaves a dialog the user is typing into meanwhile.
  const { focusTerminal } = props;
  const sftpWasOpen = useRef(sftpOpen);
  useEffect(() => {
    if (sftpWasOpen.current === sftpOpen) return;
    sftpWasOpen.current = sftpOpen;
    if (isActive) focusTerminal({ leaveDialogs: true });
  }, [sftpOpen, isActive, focusTerminal]);
  const shownFullscreen = fullscreen && isActive;
  // While the tab is shown fullscreen nothing outside its panel is drawn: tooltips go into it, as
  // the SFTP panel's dialogs do. A tooltip is made anew when its place changes, since Mantine's
  // portal takes a new target only when it next renders. Each button has a key of its own: siblings
  // sharing one leave stale copies of their buttons behind.
  const inPanel = shownFullscreen && panelElement !== null;
  const place = inPanel ? "fullscreen" : "page";
  const tooltipPortal = inPanel ? { portalProps: { target: panelElement } } : {};
  return (
    <Box
      ref={props.setPanel}
      className={shownFullscreen ? "fullscreen-mode" : undefined}
      style={{ height: "100%", display: "flex", flexDirection: "column", background: "var(--mantine-color-dark-7)" }}
    >
      {/* A split made anew for every opening, so each starts again at 70 and 30. */}
      <Split
        key={sftpOpen ? "split" : "whole"}
        orientation="horizontal"
        onLayoutChange={props.onLayoutChange}
        style={{ flex: 1, minHeight: 0 }}
      >
        <Panel id={`terminal-${connectionId}`} defaultSize={sftpOpen ? "70%" : "100%"} minSize={30}>
          <Box style={{ height: "100%", display: "flex", flexDirection: "column" }}>
            <Group h={40} px={12} gap={8} justify="flex-end" style={{ flexShrink: 0, borderBottom: divider }}>
              <Tooltip
                key={`toggle-${place}`}
                {...tooltipPortal}
                label={shownFullscreen ? "Quitter le plein écran" : "Plein écran"}
              >
                <ActionIcon
                  variant="subtle"
                  color="red"
                  aria-label={shownFullscreen ? "Quitter le plein écran" : "Plein écran"}
                  onClick={props.onToggleFullscreen}
                >
                  {shownFullscreen ? <IconMinimize size={18} /> : <IconMaximize size={18} />}
                </ActionIcon>
              </Tooltip>
              {!isLocalShell(connectionId) && !sftpOpen && (
                <Tooltip key={`open-sftp-${place}`} {...tooltipPortal} label="Ouvrir SFTP">
                  <ActionIcon variant="subtle" color="red" aria-label="Ouvrir SFTP" onClick={() => onSftpToggle(true)}>
                    <IconFolders size={18} />
                  </ActionIcon>
                </Tooltip>
              )}
            </Group>
            <Box
              ref={props.setContainer}
              data-terminal={connectionId}
              style={{ flex: 1, minHeight: 0, overflow: "hidden" }}
            />
          </Box>
        </Panel>
        {sftpOpen && (
          <>
            <Separator
              style={{
                width: 4,
                background: "var(--mantine-color-dark-5)",
                cursor: "col-resize",
                transition: "background-color 0.2s",
              }}
            />
            <Panel id={`sftp-${connectionId}`} defaultSize="30%" minSize={SFTP_MIN_WIDTH}>
              <Box data-sftp-part style={{ height: "100%", display: "flex", flexDirection: "column" }}>
                <Group h={40} px={12} justify="space-between" style={{ flexShrink: 0, borderBottom: divider }}>
                  <Text c="red.4" fw={500}>
                    SFTP
                  </Text>
                  <Tooltip key={`close-sftp-${place}`} {...tooltipPortal} label="Fermer SFTP">
                    <ActionIcon
                      variant="subtle"
                      color="red"
                      aria-label="Fermer SFTP"
                      onClick={() => onSftpToggle(false)}
                    >
                      <IconX size={18} />
                    </ActionIcon>
                  </Tooltip>
                </Group>
                <Box style={{ flex: 1, minHeight: 0, overflow: "hidden" }}>
                  {props.renderSftpPanel({
                    sftpId,
                    fullscreenContainer: shownFullscreen ? panelElement : null,
                    isActive,
                    focusTerminal: props.focusTerminal,
                  })}
                </Box>
              </Box>
            </Panel>
          </>
        )}
      </Split>
    </Box>
  );
}
