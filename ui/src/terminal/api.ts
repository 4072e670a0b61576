import { invoke } from "@/platform";

export interface TerminalSize {
  cols: number;
  rows: number;
}

// The three terminal commands of one connection; a local shell's id begins with "local_".
export interface TerminalIo {
  send(command: string): Promise<void>;
  read(): Promise<string>;
  resize(size: TerminalSize): Promise<void>;
}

export const isLocalShell = (connectionId: string): boolean => connectionId.startsWith("local_");

function text(answer: unknown): string {
  return typeof answer === "string" ? answer : "";
}

export function terminalIo(connectionId: string): TerminalIo {
  const kind = isLocalShell(connectionId)
    ? { send: "send_local_command", read: "read_local_output", resize: "resize_local_pty" }
    : { send: "send_ssh_command", read: "read_ssh_output", resize: "resize_ssh_pty" };
  return {
    send: (command) => invoke(kind.send, { connectionId, command }).then(() => undefined),
    read: () => invoke(kind.read, { connectionId }).then(text),
    resize: ({ cols, rows }) => invoke(kind.resize, { connectionId, cols, rows }).then(() => undefined),
  };
}

// A link clicked in a terminal goes to the desktop's browser through the opener, never into the web view.
export const openUrl = (url: string): Promise<void> => invoke("plugin:opener|open_url", { url }).then(() => undefined);
