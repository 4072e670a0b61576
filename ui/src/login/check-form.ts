export type AuthMode = "login" | "register";

export interface LoginFields {
  username: string;
  password: string;
  confirmation: string;
}

// The page's own checks before a call, in their order; null lets the call go.
// Lengths are string lengths as the script counts them (UTF-16 code units).
// The password is checked before the user name here, unlike on the back end.
export function checkLoginForm(mode: AuthMode, { username, password, confirmation }: LoginFields): string | null {
  if (username === "" || password === "") return "Veuillez remplir tous les champs";
  if (mode === "login") return null;
  if (password !== confirmation) return "Les mots de passe ne correspondent pas";
  if (password.length < 8) return "Le mot de passe doit contenir au moins 8 caractères";
  if (username.length < 3) return "Le nom d'utilisateur doit contenir au moins 3 caractères";
  return null;
}
