import { invoke } from "@/platform";
import {
  folderRecord,
  numberAnswer,
  sessionRecord,
  textAnswer,
  userRecord,
  type Folder,
  type SshSession,
  type User,
} from "@/records";

export const login = (username: string, password: string): Promise<User> =>
  invoke("login", { username, password }).then(userRecord.one);

export const register = (username: string, password: string): Promise<string> =>
  invoke("register", { username, password }).then(textAnswer);

export const logout = (): Promise<void> => invoke("logout").then(() => undefined);

export const getSessions = (): Promise<SshSession[]> => invoke("get_sessions").then(sessionRecord.list);

export const getRootFolders = (): Promise<Folder[]> =>
  invoke("get_folders", { parentId: null }).then(folderRecord.list);

export const connectLocal = (): Promise<string> => invoke("connect_local").then(textAnswer);

export const connectSsh = (sessionId: number): Promise<string> => invoke("connect_ssh", { sessionId }).then(textAnswer);

// A local shell's id begins with "local_" and its close takes that text; every other tab is an SSH
// terminal connection, whose close takes its place as a number.
export const closeTerminal = (connectionId: string): Promise<void> =>
  (connectionId.startsWith("local_")
    ? invoke("close_local_shell", { connectionId })
    : invoke("close_ssh_connection", { connectionId: Number(connectionId) })
  ).then(() => undefined);

export const startSftpSession = (sessionId: number): Promise<number> =>
  invoke("start_sftp_session", { sessionId }).then(numberAnswer);

export const closeSftpSession = (sftpId: number): Promise<void> =>
  invoke("close_sftp_session", { sftpId }).then(() => undefined);
