import { describe, expect, it } from "vitest";
import { checkExport, checkImport, checkPasswordChange, checkUsernameChange, exportFileName } from "@/settings/checks";

const error = (message: string) => ({ kind: "error", message });

describe("account settings checks", () => {
  it.each([
    { field: "alice", expected: { kind: "info", message: "Le nom d'utilisateur n'a pas changé" } },
    { field: "al", expected: error("Le nom d'utilisateur doit contenir au moins 3 caractères") },
    { field: "Alice", expected: null },
    { field: "bob", expected: null },
    // Lengths are those of the page's strings: one emoji counts twice.
    { field: "a😀", expected: null },
  ])("user name $field", ({ field, expected }) => {
    expect(checkUsernameChange(field, "alice")).toEqual(expected);
  });

  it.each([
    { fields: ["", "longenough", "longenough"], expected: error("Veuillez remplir tous les champs") },
    { fields: ["old", "short", "other"], expected: error("Les mots de passe ne correspondent pas") },
    { fields: ["old", "1234567", "1234567"], expected: error("Le mot de passe doit contenir au moins 8 caractères") },
    { fields: ["old", "12345678", "12345678"], expected: null },
  ])("password change $fields", ({ fields, expected }) => {
    const [current = "", next = "", confirmation = ""] = fields;
    expect(checkPasswordChange(current, next, confirmation)).toEqual(expected);
  });

  it.each([
    { password: "", expected: error("Veuillez entrer un mot de passe") },
    { password: "1234567", expected: error("Le mot de passe doit contenir au moins 8 caractères") },
    { password: "12345678", expected: null },
  ])("export password '$password'", ({ password, expected }) => {
    expect(checkExport(password)).toEqual(expected);
  });

  it.each([
    { hasFile: false, password: "x", expected: error("Veuillez sélectionner un fichier") },
    { hasFile: true, password: "", expected: error("Veuillez entrer le mot de passe") },
    { hasFile: true, password: "x", expected: null },
  ])("import with file $hasFile and password '$password'", ({ hasFile, password, expected }) => {
    expect(checkImport(hasFile, password)).toEqual(expected);
  });

  it("names the export file after the time in milliseconds", () => {
    expect(exportFileName(1765792800123)).toBe("tavro-sessions-1765792800123.tavro");
  });
});
