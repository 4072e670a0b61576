import { invoke, listen, openDialog, saveDialog, type UnlistenFn } from "@/platform";
import { fileEntryRecord, numberAnswer, textAnswer, type FileEntry } from "@/records";

export interface LocalFile {
  local_path: string;
  remote_path: string;
  relative_path: string;
  size: number;
}

export interface PathMetadata {
  is_dir: boolean;
  is_file: boolean;
}

function localFileList(value: unknown): LocalFile[] {
  const ok = (item: unknown) => {
    if (typeof item !== "object" || item === null) return false;
    const { local_path, remote_path, relative_path, size } = item as Record<string, unknown>;
    return (
      [local_path, remote_path, relative_path].every((text) => typeof text === "string") && typeof size === "number"
    );
  };
  if (!Array.isArray(value) || !value.every(ok)) throw "unexpected file list from the back end";
  return value as LocalFile[];
}

function pathMetadata(value: unknown): PathMetadata {
  const record = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  if (typeof record.is_dir !== "boolean" || typeof record.is_file !== "boolean")
    throw "unexpected metadata from the back end";
  return { is_dir: record.is_dir, is_file: record.is_file };
}

const done = () => undefined;

export const getHomeDirectory = (sftpId: number): Promise<string> =>
  invoke("get_sftp_home_directory", { sftpId }).then(textAnswer);

export const listDirectory = (sftpId: number, path: string): Promise<FileEntry[]> =>
  invoke("list_sftp_directory", { sftpId, path }).then(fileEntryRecord.list);

export const deleteEntry = (sftpId: number, path: string, isDirectory: boolean): Promise<void> =>
  invoke("sftp_delete", { sftpId, path, isDirectory }).then(done);

export const renameEntry = (sftpId: number, oldPath: string, newPath: string): Promise<void> =>
  invoke("sftp_rename", { sftpId, oldPath, newPath }).then(done);

export const createDirectory = (sftpId: number, path: string): Promise<void> =>
  invoke("sftp_create_directory", { sftpId, path }).then(done);

export const createDirectoriesRecursive = (sftpId: number, paths: string[]): Promise<void> =>
  invoke("sftp_create_directories_recursive", { sftpId, paths }).then(done);

export const readFile = (sftpId: number, path: string): Promise<string> =>
  invoke("sftp_read_file", { sftpId, path }).then(textAnswer);

export const writeFile = (sftpId: number, path: string, content: string): Promise<number> =>
  invoke("sftp_write_file", { sftpId, path, content }).then(numberAnswer);

// A mode of null is sent as it is: the bridge refuses it.
export const setPermissions = (sftpId: number, path: string, mode: number | null): Promise<void> =>
  invoke("sftp_set_permissions", { sftpId, path, mode }).then(done);

export const uploadFile = (
  sftpId: number,
  transferId: string,
  localPath: string,
  remotePath: string,
): Promise<number> => invoke("sftp_upload_file", { sftpId, transferId, localPath, remotePath }).then(numberAnswer);

export const downloadFile = (sftpId: number, remotePath: string, localPath: string): Promise<number> =>
  invoke("sftp_download_file", { sftpId, remotePath, localPath }).then(numberAnswer);

export const cancelUpload = (transferId: string): Promise<void> =>
  invoke("cancel_sftp_upload", { transferId }).then(done);

export const listFolderFiles = (localFolderPath: string, remoteFolderPath: string): Promise<LocalFile[]> =>
  invoke("list_folder_files_recursively", { localFolderPath, remoteFolderPath }).then(localFileList);

export const getPathMetadata = (path: string): Promise<PathMetadata> =>
  invoke("get_path_metadata", { path }).then(pathMetadata);

// The native dialogs; a single answer counts as a list of one, null as nothing chosen.
const asList = (answer: string | string[] | null): string[] =>
  answer === null ? [] : typeof answer === "string" ? [answer] : answer;

export const pickLocalFiles = (): Promise<string[]> => openDialog({ multiple: true }).then(asList);

export const pickLocalFolders = (): Promise<string[]> => openDialog({ multiple: true, directory: true }).then(asList);

export const pickSaveTarget = (defaultName: string | undefined): Promise<string | null> =>
  saveDialog(defaultName === undefined ? {} : { defaultPath: defaultName });

export type { UnlistenFn } from "@/platform";
export const UPLOAD_PROGRESS = "upload-progress";
export { DRAG_DROP, DRAG_ENTER, DRAG_LEAVE, DRAG_OVER, dragPaths } from "@/platform";

export const listenTo = (event: string, handler: (payload: unknown) => void): Promise<UnlistenFn> =>
  listen(event, (delivered) => handler(delivered.payload));
