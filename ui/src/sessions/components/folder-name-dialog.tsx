import { Button, Group, Modal, Stack, TextInput } from "@mantine/core";

export interface FolderNameDialogProps {
  opened: boolean;
  title: string;
  label: string;
  placeholder: string;
  confirmLabel: string;
  busy?: boolean;
  value: string;
  onChange: (value: string) => void;
  onClose: () => void;
  onConfirm: () => void;
}

// The dialogs that create and rename a folder: one text, Enter confirms.
export function FolderNameDialog({
  opened,
  title,
  label,
  placeholder,
  confirmLabel,
  busy = false,
  value,
  onChange,
  onClose,
  onConfirm,
}: FolderNameDialogProps) {
  return (
    <Modal opened={opened} onClose={onClose} title={title} centered>
      <Stack gap="md">
        <TextInput
          label={label}
          placeholder={placeholder}
          data-autofocus
          value={value}
          onChange={(event) => onChange(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") onConfirm();
          }}
        />
        <Group justify="flex-end">
          <Button variant="subtle" onClick={onClose}>
            Annuler
          </Button>
          <Button color="red" loading={busy} onClick={onConfirm}>
            {confirmLabel}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}
