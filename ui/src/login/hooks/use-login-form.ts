import { useEffect, useRef, useState, type FormEvent } from "react";
import { errorText } from "@/error-text";
import { checkLoginForm, type AuthMode } from "@/login/check-form";

export interface LoginActions {
  onLogin: (username: string, password: string) => Promise<void>;
  onRegister: (username: string, password: string) => Promise<void>;
  onRegistered: () => void;
  // A call is running: the fields are disabled and cannot take the focus.
  loading: boolean;
  // The name the form starts with.
  lastUsername?: string;
}

export function useLoginForm({ onLogin, onRegister, onRegistered, loading, lastUsername = "" }: LoginActions) {
  const [authMode, setAuthMode] = useState<AuthMode>("login");
  const [username, setUsername] = useState(lastUsername);
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [error, setError] = useState("");
  // After a registration, or a refused login that emptied it, the user goes on in the password
  // field: it takes the keyboard once the call is over and the field is enabled again.
  const passwordField = useRef<HTMLInputElement>(null);
  const passwordFocus = useRef(false);
  useEffect(() => {
    if (!passwordFocus.current || loading) return;
    passwordFocus.current = false;
    passwordField.current?.focus();
  });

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
      passwordFocus.current = true;
      return;
    }
    try {
      await onLogin(username, password);
    } catch (err) {
      setError(errorText(err));
      setPassword("");
      passwordFocus.current = true;
    }
  };

  return {
    authMode,
    setAuthMode,
    username,
    setUsername,
    password,
    setPassword,
    passwordField,
    confirmation,
    setConfirmation,
    error,
    submit,
  };
}
