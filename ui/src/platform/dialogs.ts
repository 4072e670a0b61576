import { send } from "@/platform/transport";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  title?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

const isStringList = (value: unknown): value is string[] =>
  Array.isArray(value) && value.every((item) => typeof item === "string");

// null when the user cancels; else one path or a list of paths.
export async function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const answer = await send("plugin:dialog|open", { options });
  if (answer === null || typeof answer === "string" || isStringList(answer)) return answer;
  throw "invalid answer from the open dialog";
}

// null when the user cancels; else the chosen path.
export async function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const answer = await send("plugin:dialog|save", { options });
  if (answer === null || typeof answer === "string") return answer;
  throw "invalid answer from the save dialog";
}
