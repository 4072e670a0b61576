import { invoke } from "@/platform";
import { folderRecord, numberAnswer, textAnswer, type Folder } from "@/records";

export interface SessionCredentials {
  password: string | null;
  private_key: string | null;
  passphrase: string | null;
}

// The arguments of save_session; update_session takes the same after `sessionId`.
export interface SessionArgs {
  name: string;
  sessionType: string;
  host: string;
  // Sent as the field holds it; the bridge refuses anything but a port number.
  port: number | string;
  username: string;
  authType: string;
  password: string | null;
  key: string | null;
  passphrase: string | null;
  description: string | null;
  folderId: number | null;
}

const nothing = (): void => undefined;
const optionalText = (value: unknown): string | null => (typeof value === "string" ? value : null);

function credentials(value: unknown): SessionCredentials {
  if (typeof value !== "object" || value === null) throw "unexpected credentials from the back end";
  const record = value as Record<string, unknown>;
  return {
    password: optionalText(record.password),
    private_key: optionalText(record.private_key),
    passphrase: optionalText(record.passphrase),
  };
}

export const getHostname = (): Promise<string> => invoke("get_hostname").then(textAnswer);

export const getRootFolders = (): Promise<Folder[]> =>
  invoke("get_folders", { parentId: null }).then(folderRecord.list);

export const createFolder = (name: string): Promise<number> => invoke("create_folder", { name }).then(numberAnswer);

export const renameFolder = (folderId: number, newName: string): Promise<void> =>
  invoke("rename_folder", { folderId, newName }).then(nothing);

export const deleteFolder = (folderId: number): Promise<void> => invoke("delete_folder", { folderId }).then(nothing);

export const toggleFolderExpanded = (folderId: number, isExpanded: boolean): Promise<void> =>
  invoke("toggle_folder_expanded", { folderId, isExpanded }).then(nothing);

export const updateFoldersOrder = (folderOrders: [number, number][]): Promise<void> =>
  invoke("update_folders_order", { folderOrders }).then(nothing);

export const saveSession = (args: SessionArgs): Promise<number> =>
  invoke("save_session", { ...args }).then(numberAnswer);

export const updateSession = (sessionId: number, args: SessionArgs): Promise<void> =>
  invoke("update_session", { sessionId, ...args }).then(nothing);

export const deleteSession = (sessionId: number): Promise<void> =>
  invoke("delete_session", { sessionId }).then(nothing);

export const getSessionCredentials = (sessionId: number): Promise<SessionCredentials> =>
  invoke("get_session_credentials", { sessionId }).then(credentials);

export const moveSessionToFolder = (sessionId: number, folderId: number | null): Promise<void> =>
  invoke("move_session_to_folder", { sessionId, folderId }).then(nothing);

export const updateSessionsOrder = (sessionOrders: [number, number][]): Promise<void> =>
  invoke("update_sessions_order", { sessionOrders }).then(nothing);
