export { TerminalTabs, type TerminalTabsProps } from "@/terminal/components/terminal-tabs";
export type { HostedSftpPanelProps, RenderSftpPanel } from "@/terminal/components/terminal-panel";
