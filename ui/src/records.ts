// Records the back end answers, shared by several features (snake_case keys as sent).

export interface User {
  id: number;
  username: string;
  hash_algorithm: string;
  created_at: string;
  last_login: string | null;
}

export interface Folder {
  id: number;
  user_id: number;
  name: string;
  parent_id: number | null;
  is_expanded: boolean;
  created_at: string;
  display_order: number;
}

export interface SshSession {
  id: number;
  user_id: number;
  folder_id: number | null;
  name: string;
  session_type: string;
  host: string;
  port: number;
  username: string;
  auth_type: string;
  encrypted_password: number[] | null;
  encrypted_key: number[] | null;
  key_passphrase: number[] | null;
  description: string | null;
  created_at: string;
  last_used: string | null;
  display_order: number;
}

export interface FileEntry {
  name: string;
  path: string;
  is_directory: boolean;
  size: number;
  modified: number;
  permissions: number;
}

// Answers arrive as unknown JSON; these check the fields the page relies on
// before the value is used as a record.
type Kind = "string" | "number" | "boolean";
type Shape = Record<string, Kind | `${Kind}?`>;

interface Field {
  key: string;
  kind: Kind;
  optional: boolean;
}

// A listing answers 100,000 records at a time: the shape is read once, not per record.
function fieldsOf(shape: Shape): Field[] {
  return Object.entries(shape).map(([key, kind]) => ({
    key,
    kind: kind.replace("?", "") as Kind,
    optional: kind.endsWith("?"),
  }));
}

function hasShape(value: unknown, fields: readonly Field[]): boolean {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  for (const { key, kind, optional } of fields) {
    const field = record[key];
    if (optional && field == null) continue;
    if (typeof field !== kind) return false;
  }
  return true;
}

function reader<T>(what: string, shape: Shape): { one(value: unknown): T; list(value: unknown): T[] } {
  const fields = fieldsOf(shape);
  const one = (value: unknown): T => {
    if (!hasShape(value, fields)) throw `unexpected ${what} record from the back end`;
    return value as T;
  };
  return {
    one,
    // The answer's own array, checked item by item rather than copied.
    list: (value: unknown): T[] => {
      if (!Array.isArray(value)) throw `unexpected ${what} list from the back end`;
      for (const item of value) one(item);
      return value as T[];
    },
  };
}

export const userRecord = reader<User>("user", { id: "number", username: "string" });
export const folderRecord = reader<Folder>("folder", {
  id: "number",
  name: "string",
  parent_id: "number?",
  is_expanded: "boolean",
  display_order: "number",
});
export const sessionRecord = reader<SshSession>("session", {
  id: "number",
  name: "string",
  session_type: "string",
  host: "string",
  port: "number",
  username: "string",
  folder_id: "number?",
  display_order: "number",
});
export const fileEntryRecord = reader<FileEntry>("file entry", {
  name: "string",
  path: "string",
  is_directory: "boolean",
  size: "number",
  modified: "number",
  permissions: "number",
});

export function textAnswer(value: unknown): string {
  if (typeof value !== "string") throw "unexpected answer from the back end: a text was expected";
  return value;
}

export function numberAnswer(value: unknown): number {
  if (typeof value !== "number") throw "unexpected answer from the back end: a number was expected";
  return value;
}
