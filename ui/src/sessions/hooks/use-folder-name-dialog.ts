import { useRef, useState } from "react";
import { errorText } from "@/error-text";
import { notifyError, notifySuccess } from "@/notify";

// What the dialog was opened for, and the text in it.
interface Opened<T> {
  target: T;
  text: string;
}

interface FolderNameActions<T> {
  // Refusal text for the text as typed, or null when it may be sent.
  check: (target: T, text: string) => string | null;
  send: (target: T, name: string) => Promise<unknown>;
  success: string;
  onSent: () => void;
}

// A dialog that asks for a folder name and sends it: closed, or open for one target.
export function useFolderNameDialog<T>({ check, send, success, onSent }: FolderNameActions<T>) {
  const [opened, setOpened] = useState<Opened<T> | null>(null);
  const [busy, setBusy] = useState(false);
  // Enter in the input still reaches a send that runs.
  const running = useRef(false);
  // Counts the closes: an answer that comes after a close leaves the dialog opened since then as
  // it is.
  const closes = useRef(0);

  const open = (target: T, text: string) => setOpened({ target, text });
  const setText = (text: string) => setOpened((current) => current && { ...current, text });

  const close = () => {
    closes.current += 1;
    setOpened(null);
  };

  const confirm = async () => {
    if (running.current || opened === null) return;
    const refusal = check(opened.target, opened.text);
    if (refusal !== null) return notifyError(refusal);
    running.current = true;
    setBusy(true);
    const closesBefore = closes.current;
    try {
      await send(opened.target, opened.text.trim());
      if (closes.current === closesBefore) close();
      notifySuccess(success);
      onSent();
    } catch (err) {
      notifyError(errorText(err));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return { opened: opened !== null, text: opened?.text ?? "", busy, open, setText, close, confirm };
}
