export { TerminalTabs, type TerminalTabsProps } from "@/terminal/components/terminal-tabs";
