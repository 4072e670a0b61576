import { Button, Group, Modal, Stack, TextInput } from "@mantine/core";
import type { DialogControls } from "@/sftp/hooks/use-entry-actions";

export interface TextDialogProps {
  title: string;
  placeholder: string;
  description?: string;
  confirmLabel: string;
  dialog: DialogControls;
  container: HTMLElement | null;
}

// Portal target of the panel's modals: the tab's fullscreen element while it is given.
export const portalInto = (container: HTMLElement | null) => (container ? { portalProps: { target: container } } : {});

// One text field and two buttons; Enter in the field confirms, as the button does.
export function TextDialog({ title, placeholder, description, confirmLabel, dialog, container }: TextDialogProps) {
  return (
    <Modal opened={dialog.opened} onClose={dialog.dismiss} title={title} returnFocus={false} {...portalInto(container)}>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          dialog.submit();
        }}
      >
        <Stack>
          <TextInput
            placeholder={placeholder}
            description={description}
            value={dialog.text}
            onChange={(event) => dialog.setText(event.currentTarget.value)}
            data-autofocus
          />
          <Group justify="flex-end">
            <Button variant="subtle" onClick={dialog.cancel}>
              Annuler
            </Button>
            <Button type="submit">{confirmLabel}</Button>
          </Group>
        </Stack>
      </form>
    </Modal>
  );
}
