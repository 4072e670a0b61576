import { useEffect, useRef, useState } from "react";
import { errorText } from "@/error-text";
import { notifyError, notifySuccess } from "@/notify";
import type { Folder, SshSession } from "@/records";
import * as api from "@/sessions/api";
import {
  checkSessionForm,
  formOfSession,
  newSessionForm,
  sessionArgs,
  withCredentials,
  type SecretField,
  type SessionForm,
} from "@/sessions/session-form";

export interface SessionFormProps {
  opened: boolean;
  onClose: () => void;
  onReload: () => void;
  editSession: SshSession | null;
  sessions: SshSession[];
}

export function useSessionForm({ opened, onClose, onReload, editSession, sessions }: SessionFormProps) {
  const [form, setForm] = useState<SessionForm>(newSessionForm);
  const [folders, setFolders] = useState<Folder[]>([]);
  const [saving, setSaving] = useState(false);
  const [credentialsPending, setCredentialsPending] = useState(false);
  // Each opening gets its own number: credentials answered for an earlier
  // opening, another session or a closed form are dropped.
  const opening = useRef(0);
  const typedSecrets = useRef(new Set<SecretField>());

  useEffect(() => {
    const current = ++opening.current;
    typedSecrets.current = new Set();
    if (!opened) {
      setCredentialsPending(false);
      return;
    }
    api.getRootFolders().then(
      (list) => {
        if (opening.current === current) setFolders(list);
      },
      (err: unknown) => console.error("Failed to load folders:", err),
    );
    if (editSession === null) {
      setForm(newSessionForm());
      setCredentialsPending(false);
      return;
    }
    setForm(formOfSession(editSession));
    setCredentialsPending(true);
    api.getSessionCredentials(editSession.id).then(
      (credentials) => {
        if (opening.current !== current) return;
        setForm((shown) => withCredentials(shown, credentials, typedSecrets.current));
        setCredentialsPending(false);
      },
      (err: unknown) => {
        console.error("Failed to load credentials:", err);
        if (opening.current === current) setCredentialsPending(false);
      },
    );
  }, [opened, editSession]);

  const set = <K extends keyof SessionForm>(key: K, value: SessionForm[K]) => {
    if (key === "password" || key === "privateKey" || key === "passphrase") typedSecrets.current.add(key);
    setForm((shown) => ({ ...shown, [key]: value }));
  };

  const close = () => {
    setForm(newSessionForm());
    onClose();
  };

  const importKeyFile = async (file: File | null) => {
    if (file === null) return;
    try {
      set("privateKey", await file.text());
      notifySuccess("Clé privée importée");
    } catch {
      notifyError("Impossible de lire le fichier");
    }
  };

  const save = async () => {
    const editedId = editSession?.id ?? null;
    const refusal = checkSessionForm(form, sessions, editedId);
    if (refusal !== null) return notifyError(refusal);
    setSaving(true);
    const mine = opening.current;
    try {
      const args = sessionArgs(form, editedId !== null);
      if (editedId === null) await api.saveSession(args);
      else await api.updateSession(editedId, args);
      notifySuccess(editedId === null ? "Session créée avec succès" : "Session modifiée avec succès");
      // Closed meanwhile, perhaps opened again on other work: that form stays as it is.
      if (opening.current === mine) {
        setForm(newSessionForm());
        onClose();
      }
      onReload();
    } catch (err) {
      notifyError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  return { form, set, folders, busy: saving || credentialsPending, close, importKeyFile, save };
}
