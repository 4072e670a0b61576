import { invoke, saveDialog } from "@/platform";
import { numberAnswer, userRecord, type User } from "@/records";
import { EXPORT_FILTERS } from "@/settings/checks";

function bytesAnswer(value: unknown): number[] {
  if (!Array.isArray(value) || !value.every((byte) => Number.isInteger(byte) && byte >= 0 && byte <= 255)) {
    throw "unexpected answer from the back end: bytes were expected";
  }
  return value as number[];
}

export const updateUsername = (newUsername: string): Promise<User> =>
  invoke("update_username", { newUsername }).then(userRecord.one);

export const updatePassword = (currentPassword: string, newPassword: string): Promise<void> =>
  invoke("update_password", { currentPassword, newPassword }).then(() => undefined);

export const exportSessions = (password: string): Promise<number[]> =>
  invoke("export_sessions", { password }).then(bytesAnswer);

export const importSessions = (encryptedData: number[], password: string): Promise<number> =>
  invoke("import_sessions", { encryptedData, password }).then(numberAnswer);

export const writeFile = (path: string, data: number[]): Promise<void> =>
  invoke("write_screenshot", { path, data }).then(() => undefined);

export const chooseExportPath = (defaultPath: string): Promise<string | null> =>
  saveDialog({ defaultPath, filters: EXPORT_FILTERS });
