import { Modal, Text } from "@mantine/core";
import type { User } from "@/records";

export interface AccountSettingsModalProps {
  opened: boolean;
  onClose: () => void;
  user: User;
  onUserUpdate: (user: User) => void;
  onReloadSessions: () => Promise<void>;
}

// Shows whose account this is; the user-name, password and import/export tabs
// come with the settings' own work.
export function AccountSettingsModal({ opened, onClose, user }: AccountSettingsModalProps) {
  return (
    <Modal opened={opened} onClose={onClose} title="Paramètres du compte" size="md">
      <Text>{user.username}</Text>
    </Modal>
  );
}
