import type { SshSession } from "@/records";
import type { SessionArgs, SessionCredentials } from "@/sessions/api";

export interface SessionForm {
  name: string;
  sessionType: string;
  host: string;
  // The number field's own value: a number, or the text it holds while not one.
  port: number | string;
  username: string;
  authType: string;
  password: string;
  privateKey: string;
  passphrase: string;
  description: string;
  folderChoice: string | null;
}

export type SecretField = "password" | "privateKey" | "passphrase";

export const newSessionForm = (): SessionForm => ({
  name: "",
  sessionType: "ssh",
  host: "",
  port: 22,
  username: "",
  authType: "password",
  password: "",
  privateKey: "",
  passphrase: "",
  description: "",
  folderChoice: null,
});

// The form on a stored session; its secrets come later, with the credentials.
export const formOfSession = (session: SshSession): SessionForm => ({
  ...newSessionForm(),
  name: session.name,
  sessionType: session.session_type || "ssh",
  host: session.host,
  port: session.port,
  username: session.username,
  authType: session.auth_type,
  description: session.description ?? "",
  folderChoice: session.folder_id === null ? null : String(session.folder_id),
});

// Fills each secret the back end opened, except the ones the user has typed into meanwhile.
export function withCredentials(
  form: SessionForm,
  credentials: SessionCredentials,
  typed: ReadonlySet<SecretField>,
): SessionForm {
  const next = { ...form };
  const fill = (field: SecretField, value: string | null) => {
    if (value && !typed.has(field)) next[field] = value;
  };
  fill("password", credentials.password);
  fill("privateKey", credentials.private_key);
  fill("passphrase", credentials.passphrase);
  return next;
}

// Refusal text of the save, or null when the form may be sent.
export function checkSessionForm(
  form: SessionForm,
  sessions: readonly SshSession[],
  editedId: number | null,
): string | null {
  const name = form.name.trim();
  if (name === "") return "Veuillez entrer un nom de session";
  if (form.sessionType === "ssh" && (form.host.trim() === "" || form.username.trim() === "")) {
    return "Veuillez remplir tous les champs obligatoires pour SSH";
  }
  const wanted = name.toLowerCase();
  if (sessions.some((session) => session.id !== editedId && session.name.toLowerCase() === wanted)) {
    return "Une session avec ce nom existe déjà";
  }
  return null;
}

export function folderIdOfChoice(choice: string | null): number | null {
  if (choice === null || choice === "null") return null;
  const id = Number.parseInt(choice, 10);
  return Number.isNaN(id) ? null : id;
}

// What the save sends. A new session keeps an empty secret of its own kind as a
// present empty text; an edit sends only the secrets that hold text.
export function sessionArgs(form: SessionForm, editing: boolean): SessionArgs {
  const ssh = form.sessionType === "ssh";
  const byPassword = ssh && form.authType === "password";
  const byKey = ssh && form.authType === "key";
  const secret = (wanted: boolean, value: string, keptEmpty: boolean) =>
    wanted && (keptEmpty || value !== "") ? value : null;
  return {
    name: form.name,
    sessionType: form.sessionType,
    host: ssh ? form.host : "",
    port: ssh ? form.port : 22,
    username: ssh ? form.username : "",
    authType: ssh ? form.authType : "password",
    password: secret(byPassword, form.password, !editing),
    key: secret(byKey, form.privateKey, !editing),
    passphrase: secret(byKey, form.passphrase, false),
    description: form.description !== "" ? form.description : null,
    folderId: folderIdOfChoice(form.folderChoice),
  };
}
