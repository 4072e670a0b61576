import { Box, Button, Group, Modal } from "@mantine/core";
import CodeMirror, { EditorView } from "@uiw/react-codemirror";
import { useMemo, type KeyboardEvent } from "react";
import { editorExtensions } from "@/sftp/editor-language";
import { portalInto } from "@/sftp/components/text-dialog";

export interface EditorModalProps {
  opened: boolean;
  fileName: string | null;
  text: string;
  container: HTMLElement | null;
  onTextChange: (text: string) => void;
  onClose: () => void;
  onSave: () => void;
}

const isSaveKey = (event: KeyboardEvent<HTMLElement>) =>
  (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "s";

// The text takes the focus when the dialog opens, whichever comes first: the dialog's own first
// focus (which looks for this mark) or the editor's creation (autoFocus).
const takesFirstFocus = EditorView.contentAttributes.of({ "data-autofocus": "true" });

export function EditorModal({ opened, fileName, text, container, onTextChange, onClose, onSave }: EditorModalProps) {
  const extensions = useMemo(
    () => [...(fileName === null ? [] : editorExtensions(fileName)), takesFirstFocus],
    [fileName],
  );
  return (
    <Modal
      opened={opened}
      onClose={onClose}
      title={fileName === null ? "Éditeur" : `Éditer: ${fileName}`}
      size="xl"
      returnFocus={false}
      styles={{ content: { height: "80vh" }, body: { height: "calc(80vh - 60px)", padding: 0 } }}
      {...portalInto(container)}
    >
      {/* Ctrl+S saves as the button does, wherever the keyboard is in the dialog. */}
      <Box
        style={{ height: "100%", display: "flex", flexDirection: "column" }}
        onKeyDown={(event) => {
          if (isSaveKey(event)) {
            event.preventDefault();
            onSave();
          }
        }}
      >
        <Box style={{ flex: 1, minHeight: 0, overflow: "auto" }}>
          {/* The wrapper too takes the body's height: the editor's 100% is of the wrapper, which
              would otherwise be only as tall as the text. */}
          <CodeMirror
            value={text}
            height="100%"
            style={{ height: "100%" }}
            theme="dark"
            extensions={extensions}
            onChange={onTextChange}
            autoFocus
          />
        </Box>
        <Group
          justify="flex-end"
          p="sm"
          style={{ borderTop: "1px solid var(--mantine-color-dark-5)", background: "var(--mantine-color-dark-7)" }}
        >
          <Button variant="subtle" onClick={onClose}>
            Annuler
          </Button>
          <Button color="red" onClick={onSave}>
            Sauvegarder
          </Button>
        </Group>
      </Box>
    </Modal>
  );
}
