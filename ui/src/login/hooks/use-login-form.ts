import { useState, type FormEvent } from "react";
import { errorText } from "@/error-text";
import { checkLoginForm, type AuthMode } from "@/login/check-form";

export interface LoginActions {
  onLogin: (username: string, password: string) => Promise<void>;
  onRegister: (username: string, password: string) => Promise<void>;
  onRegistered: () => void;
}

export function useLoginForm({ onLogin, onRegister, onRegistered }: LoginActions) {
  const [authMode, setAuthMode] = useState<AuthMode>("login");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [error, setError] = useState("");

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    setError("");
    const refusal = checkLoginForm(authMode, { username, password, confirmation });
    if (refusal !== null) {
      setError(refusal);
      return;
    }
    if (authMode === "register") {
      try {
        await onRegister(username, password);
      } catch (err) {
        setError(errorText(err));
        return;
      }
      onRegistered();
      setPassword("");
      setConfirmation("");
      setAuthMode("login");
      return;
    }
    try {
      await onLogin(username, password);
    } catch (err) {
      setError(errorText(err));
      setPassword("");
    }
  };

  return {
    authMode,
    setAuthMode,
    username,
    setUsername,
    password,
    setPassword,
    confirmation,
    setConfirmation,
    error,
    submit,
  };
}
