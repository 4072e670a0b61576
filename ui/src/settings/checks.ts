// The dialog's own checks, before any command; each answers the refusal to
// show, or null. Lengths are those of the page's strings.

export type Refusal = { kind: "info" | "error"; message: string } | null;

const error = (message: string): Refusal => ({ kind: "error", message });
const SHORT_PASSWORD = "Le mot de passe doit contenir au moins 8 caractères";

export function checkUsernameChange(field: string, current: string): Refusal {
  if (field === current) return { kind: "info", message: "Le nom d'utilisateur n'a pas changé" };
  if (field.length < 3) return error("Le nom d'utilisateur doit contenir au moins 3 caractères");
  return null;
}

export function checkPasswordChange(current: string, next: string, confirmation: string): Refusal {
  if (current === "" || next === "" || confirmation === "") return error("Veuillez remplir tous les champs");
  if (next !== confirmation) return error("Les mots de passe ne correspondent pas");
  if (next.length < 8) return error(SHORT_PASSWORD);
  return null;
}

export function checkExport(password: string): Refusal {
  if (password === "") return error("Veuillez entrer un mot de passe");
  if (password.length < 8) return error(SHORT_PASSWORD);
  return null;
}

export function checkImport(hasFile: boolean, password: string): Refusal {
  if (!hasFile) return error("Veuillez sélectionner un fichier");
  if (password === "") return error("Veuillez entrer le mot de passe");
  return null;
}

// The largest file the import reads, as the back end's import_sessions bounds it. An export of
// a few sessions is a few KB; a session with the largest key OpenSSH writes (RSA 16384 bits) takes
// about 13 KB of it, so this holds over a thousand such sessions. A larger file is no export, and
// reading it whole and sending it as a list of numbers would take the page's memory.
export const MAX_EXPORT_FILE_BYTES = 16 * 1024 * 1024;

// What import_sessions answers for a file that is no export.
export const INVALID_FILE = "Format de fichier invalide";

export const exportFileName = (nowMs: number): string => `tavro-sessions-${nowMs}.tavro`;

export const EXPORT_FILTERS = [{ name: "Tavro Sessions", extensions: ["tavro"] }];
