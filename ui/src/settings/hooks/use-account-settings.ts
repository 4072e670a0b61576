import { useState } from "react";
import { errorText } from "@/error-text";
import { notifyError, notifyInfo, notifySuccess } from "@/notify";
import type { User } from "@/records";
import * as api from "@/settings/api";
import {
  checkExport,
  checkImport,
  checkPasswordChange,
  checkUsernameChange,
  exportFileName,
  INVALID_FILE,
  MAX_EXPORT_FILE_BYTES,
  type Refusal,
} from "@/settings/checks";

export interface AccountSettingsActions {
  user: User;
  onClose: () => void;
  onUserUpdate: (user: User) => void;
  onReloadSessions: () => Promise<void>;
}

function refused(refusal: Refusal): boolean {
  if (refusal === null) return false;
  (refusal.kind === "info" ? notifyInfo : notifyError)(refusal.message);
  return true;
}

// Everything the dialog holds. It lives in the component that stays mounted from
// login to logout, so a close of the dialog keeps what was typed.
export function useAccountSettings({ user, onClose, onUserUpdate, onReloadSessions }: AccountSettingsActions) {
  const [tab, setTab] = useState("username");
  const [newUsername, setNewUsername] = useState(user.username);
  const [usernameBusy, setUsernameBusy] = useState(false);
  const [currentPassword, setCurrentPassword] = useState("");
  const [newPassword, setNewPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [passwordBusy, setPasswordBusy] = useState(false);
  const [exportPassword, setExportPassword] = useState("");
  const [importPassword, setImportPassword] = useState("");
  const [importFile, setImportFile] = useState<File | null>(null);
  const [exportBusy, setExportBusy] = useState(false);
  const [importBusy, setImportBusy] = useState(false);

  const changeUsername = async () => {
    if (refused(checkUsernameChange(newUsername, user.username))) return;
    setUsernameBusy(true);
    try {
      onUserUpdate(await api.updateUsername(newUsername));
      notifySuccess("Nom d'utilisateur modifié avec succès");
      onClose();
    } catch (err) {
      notifyError(errorText(err));
    } finally {
      setUsernameBusy(false);
    }
  };

  const changePassword = async () => {
    if (refused(checkPasswordChange(currentPassword, newPassword, confirmation))) return;
    setPasswordBusy(true);
    try {
      await api.updatePassword(currentPassword, newPassword);
      notifySuccess("Mot de passe modifié avec succès");
      setCurrentPassword("");
      setNewPassword("");
      setConfirmation("");
      onClose();
    } catch (err) {
      notifyError(errorText(err));
    } finally {
      setPasswordBusy(false);
    }
  };

  const exportAll = async () => {
    if (refused(checkExport(exportPassword))) return;
    setExportBusy(true);
    try {
      const bytes = await api.exportSessions(exportPassword);
      const path = await api.chooseExportPath(exportFileName(Date.now()));
      if (path === null) return;
      await api.writeFile(path, bytes);
      notifySuccess("Sessions exportées avec succès");
      setExportPassword("");
    } catch (err) {
      notifyError(`Échec de l'export: ${errorText(err)}`);
    } finally {
      setExportBusy(false);
    }
  };

  const importAll = async () => {
    if (refused(checkImport(importFile !== null, importPassword)) || importFile === null) return;
    setImportBusy(true);
    try {
      // Refused before it is read, with the command's own text.
      if (importFile.size > MAX_EXPORT_FILE_BYTES) throw INVALID_FILE;
      const bytes = Array.from(new Uint8Array(await importFile.arrayBuffer()));
      const count = await api.importSessions(bytes, importPassword);
      notifySuccess(`${count} session(s) importée(s)`);
      setImportPassword("");
      setImportFile(null);
      await onReloadSessions();
    } catch (err) {
      notifyError(`Échec de l'import: ${errorText(err)}`);
    } finally {
      setImportBusy(false);
    }
  };

  return {
    tab,
    setTab,
    newUsername,
    setNewUsername,
    usernameBusy,
    changeUsername,
    currentPassword,
    setCurrentPassword,
    newPassword,
    setNewPassword,
    confirmation,
    setConfirmation,
    passwordBusy,
    changePassword,
    exportPassword,
    setExportPassword,
    exportBusy,
    exportAll,
    importPassword,
    setImportPassword,
    importFile,
    setImportFile,
    importBusy,
    importAll,
  };
}
