import { describe, expect, it } from "vitest";
import { checkLoginForm, type AuthMode } from "@/login/check-form";

const EMPTY = "Veuillez remplir tous les champs";
const MISMATCH = "Les mots de passe ne correspondent pas";
const SHORT_PASSWORD = "Le mot de passe doit contenir au moins 8 caractères";
const SHORT_NAME = "Le nom d'utilisateur doit contenir au moins 3 caractères";

describe("login form checks, in order", () => {
  it.each<[AuthMode, string, string, string, string | null]>([
    ["login", "", "secret", "", EMPTY],
    ["login", "bob", "", "", EMPTY],
    ["login", "b", "x", "", null],
    ["register", "", "", "", EMPTY],
    ["register", "bo", "1234567", "other", MISMATCH],
    ["register", "bo", "1234567", "1234567", SHORT_PASSWORD],
    ["register", "bo", "12345678", "12345678", SHORT_NAME],
    ["register", "bob", "12345678", "12345678", null],
    // Lengths count UTF-16 code units: four emoji are eight units.
    ["register", "bob", "😀😀😀😀", "😀😀😀😀", null],
    ["register", "bob", "😀😀😀", "😀😀😀", SHORT_PASSWORD],
    ["register", "é😀", "12345678", "12345678", null],
    ["register", "éé", "12345678", "12345678", SHORT_NAME],
  ])("%s %j / %j / %j answers %j", (mode, username, password, confirmation, expected) => {
    expect(checkLoginForm(mode, { username, password, confirmation })).toBe(expected);
  });
});
