import { vi } from "vitest";
import type { SshSession, User } from "@/records";

// Answers for the mocked platform's invoke, per command; unknown commands fail
// the way the dispatcher refuses them.
export type Answer = (args: Record<string, unknown>) => unknown;

export function fakeBackend(answers: Record<string, Answer>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const answer = answers[cmd];
    if (!answer) throw `Command ${cmd} not found`;
    return answer(args);
  });
  const called = (cmd: string) => calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  return { invoke, calls, called };
}

export const alice: User = {
  id: 1,
  username: "alice",
  hash_algorithm: "argon2id",
  created_at: "2026-12-15T10:00:00Z",
  last_login: null,
};

export function savedSession(id: number, name: string, sessionType = "ssh"): SshSession {
  return {
    id,
    user_id: 1,
    folder_id: null,
    name,
    session_type: sessionType,
    host: "127.0.0.1",
    port: 22,
    username: "tester",
    auth_type: "password",
    encrypted_password: null,
    encrypted_key: null,
    key_passphrase: null,
    description: null,
    created_at: "2026-12-15T10:00:00Z",
    last_used: null,
    display_order: 0,
  };
}
