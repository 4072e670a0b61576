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

export const exportFileName = (nowMs: number): string => `tavro-sessions-${nowMs}.tavro`;

export const EXPORT_FILTERS = [{ name: "Tavro Sessions", extensions: ["tavro"] }];
