import { describe, expect, it } from "vitest";
import type { SshSession } from "@/records";
import {
  checkSessionForm,
  folderIdOfChoice,
  formOfSession,
  newSessionForm,
  sessionArgs,
  withCredentials,
  type SessionForm,
} from "@/sessions/session-form";
import { savedSession } from "@/test/fake-backend";

const form = (changes: Partial<SessionForm>): SessionForm => ({
  ...newSessionForm(),
  name: "web",
  host: "10.0.0.2",
  username: "root",
  ...changes,
});

describe("the save's arguments", () => {
  const secrets = { password: "pw", privateKey: "KEY", passphrase: "phrase" };
  it.each([
    {
      what: "new, password",
      changes: { ...secrets },
      editing: false,
      expected: { password: "pw", key: null, passphrase: null },
    },
    {
      what: "new, empty password stays a present empty text",
      changes: { ...secrets, password: "" },
      editing: false,
      expected: { password: "", key: null, passphrase: null },
    },
    {
      what: "new, key with empty key field",
      changes: { ...secrets, authType: "key", privateKey: "" },
      editing: false,
      expected: { password: null, key: "", passphrase: "phrase" },
    },
    {
      what: "new, key without passphrase",
      changes: { ...secrets, authType: "key", passphrase: "" },
      editing: false,
      expected: { password: null, key: "KEY", passphrase: null },
    },
    {
      what: "edit, empty password erases",
      changes: { ...secrets, password: "" },
      editing: true,
      expected: { password: null, key: null, passphrase: null },
    },
    {
      what: "edit, key kept",
      changes: { ...secrets, authType: "key" },
      editing: true,
      expected: { password: null, key: "KEY", passphrase: "phrase" },
    },
    {
      what: "edit, empty key erases",
      changes: { ...secrets, authType: "key", privateKey: "" },
      editing: true,
      expected: { password: null, key: null, passphrase: "phrase" },
    },
  ])("$what", ({ changes, editing, expected }) => {
    expect(sessionArgs(form(changes), editing)).toMatchObject(expected);
  });

  it("a local session sends no host, user, port or secrets, whatever the hidden fields hold", () => {
    const args = sessionArgs(
      form({ sessionType: "local", port: 2222, authType: "key", privateKey: "KEY", passphrase: "p", password: "x" }),
      false,
    );
    expect(args).toEqual({
      name: "web",
      sessionType: "local",
      host: "",
      port: 22,
      username: "",
      authType: "password",
      password: null,
      key: null,
      passphrase: null,
      description: null,
      folderId: null,
    });
  });

  it("sends the texts as typed, untrimmed", () => {
    const args = sessionArgs(
      form({ name: " web ", host: " h ", username: " u ", description: " d ", folderChoice: "12" }),
      false,
    );
    expect(args).toMatchObject({ name: " web ", host: " h ", username: " u ", description: " d ", folderId: 12 });
  });

  it.each([
    { choice: null, expected: null },
    { choice: "null", expected: null },
    { choice: "7", expected: 7 },
    { choice: "42", expected: 42 },
  ])("folder choice $choice sends $expected", ({ choice, expected }) => {
    expect(folderIdOfChoice(choice)).toBe(expected);
  });
});

describe("the save's checks", () => {
  const sessions = [savedSession(1, "Web"), savedSession(2, "db ")];
  it.each([
    { what: "spaces only", changes: { name: "   " }, editedId: null, expected: "Veuillez entrer un nom de session" },
    {
      what: "ssh without host",
      changes: { host: "  " },
      editedId: null,
      expected: "Veuillez remplir tous les champs obligatoires pour SSH",
    },
    {
      what: "ssh without user",
      changes: { username: "" },
      editedId: null,
      expected: "Veuillez remplir tous les champs obligatoires pour SSH",
    },
    {
      what: "local needs neither",
      changes: { sessionType: "local", host: "", username: "", name: "sh" },
      editedId: null,
      expected: null,
    },
    {
      what: "another's name in other case",
      changes: { name: " WEB " },
      editedId: null,
      expected: "Une session avec ce nom existe déjà",
    },
    { what: "own name in other case", changes: { name: "WEB" }, editedId: 1, expected: null },
    {
      what: "another's name while editing",
      changes: { name: "web" },
      editedId: 2,
      expected: "Une session avec ce nom existe déjà",
    },
    // Stored names are compared as stored: "db " is not "db".
    { what: "stored names untrimmed", changes: { name: "db" }, editedId: null, expected: null },
  ])("$what", ({ changes, editedId, expected }) => {
    expect(checkSessionForm(form(changes), sessions, editedId)).toBe(expected);
  });
});

describe("filling the form of a stored session", () => {
  const stored: SshSession = {
    ...savedSession(5, "db"),
    session_type: "",
    auth_type: "key",
    folder_id: 3,
    description: null,
  };

  it("takes its fields, with an empty type as ssh and empty secrets", () => {
    expect(formOfSession(stored)).toMatchObject({
      name: "db",
      sessionType: "ssh",
      authType: "key",
      folderChoice: "3",
      description: "",
      password: "",
      privateKey: "",
      passphrase: "",
    });
  });

  it("fills only non-empty credentials and never what the user typed meanwhile", () => {
    const typed = { ...formOfSession(stored), password: "typed" };
    const filled = withCredentials(
      typed,
      { password: "stored", private_key: "KEY", passphrase: "" },
      new Set(["password"]),
    );
    expect(filled).toMatchObject({ password: "typed", privateKey: "KEY", passphrase: "" });
    // A field typed into and emptied again stays empty too.
    const emptied = withCredentials(
      formOfSession(stored),
      { password: null, private_key: "KEY", passphrase: "p" },
      new Set(["privateKey"]),
    );
    expect(emptied).toMatchObject({ password: "", privateKey: "", passphrase: "p" });
  });
});
