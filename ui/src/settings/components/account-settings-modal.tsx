import { Button, FileButton, Group, Modal, PasswordInput, Stack, Tabs, Text, TextInput } from "@mantine/core";
import { useEffect, useRef } from "react";
import type { User } from "@/records";
import { useAccountSettings } from "@/settings/hooks/use-account-settings";

export interface AccountSettingsModalProps {
  opened: boolean;
  onClose: () => void;
  user: User;
  onUserUpdate: (user: User) => void;
  onReloadSessions: () => Promise<void>;
}

// With `submits`, the confirm button is its form's submit button: it takes no click of its own.
function Actions({
  onClose,
  onConfirm,
  busy,
  submits = false,
}: {
  onClose: () => void;
  onConfirm?: () => void;
  busy: boolean;
  submits?: boolean;
}) {
  return (
    <Group justify="flex-end">
      <Button variant="subtle" onClick={onClose}>
        Annuler
      </Button>
      <Button color="red" loading={busy} type={submits ? "submit" : "button"} onClick={onConfirm}>
        Modifier
      </Button>
    </Group>
  );
}

// The modal's content unmounts when it closes; what must survive a close is held
// by the hook, which lives as long as this component does.
export function AccountSettingsModal({
  opened,
  onClose,
  user,
  onUserUpdate,
  onReloadSessions,
}: AccountSettingsModalProps) {
  const s = useAccountSettings({ user, onClose, onUserUpdate, onReloadSessions });
  // A forgotten file leaves the picker too, so the same file can be chosen again.
  const resetPicker = useRef<() => void>(null);
  useEffect(() => {
    if (s.importFile === null) resetPicker.current?.();
  }, [s.importFile]);

  return (
    <Modal opened={opened} onClose={onClose} title="Paramètres du compte" size="md">
      <Tabs value={s.tab} onChange={(value) => value && s.setTab(value)}>
        <Tabs.List grow>
          <Tabs.Tab value="username">Nom d'utilisateur</Tabs.Tab>
          <Tabs.Tab value="password">Mot de passe</Tabs.Tab>
          <Tabs.Tab value="import-export">Import/Export</Tabs.Tab>
        </Tabs.List>

        <Tabs.Panel value="username" pt="md">
          <Stack gap="md">
            <TextInput
              label="Nouveau nom d'utilisateur"
              placeholder="Entrez votre nouveau nom d'utilisateur"
              description="Au moins 3 caractères"
              value={s.newUsername}
              onChange={(event) => s.setNewUsername(event.currentTarget.value)}
            />
            <Actions onClose={onClose} onConfirm={() => void s.changeUsername()} busy={s.usernameBusy} />
          </Stack>
        </Tabs.Panel>

        <Tabs.Panel value="password" pt="md">
          {/* A form, so that Enter in any of the three fields changes the password. */}
          <form
            onSubmit={(event) => {
              event.preventDefault();
              void s.changePassword();
            }}
          >
            <Stack gap="md">
              <PasswordInput
                label="Mot de passe actuel"
                placeholder="Entrez votre mot de passe actuel"
                value={s.currentPassword}
                onChange={(event) => s.setCurrentPassword(event.currentTarget.value)}
              />
              <PasswordInput
                label="Nouveau mot de passe"
                placeholder="Entrez votre nouveau mot de passe"
                description="Au moins 8 caractères"
                value={s.newPassword}
                onChange={(event) => s.setNewPassword(event.currentTarget.value)}
              />
              <PasswordInput
                label="Confirmer le mot de passe"
                placeholder="Confirmez votre nouveau mot de passe"
                value={s.confirmation}
                onChange={(event) => s.setConfirmation(event.currentTarget.value)}
              />
              <Actions onClose={onClose} busy={s.passwordBusy} submits />
            </Stack>
          </form>
        </Tabs.Panel>

        <Tabs.Panel value="import-export" pt="md">
          <Stack gap="xl">
            <Stack gap="md">
              <Text size="lg" fw={600}>
                Exporter les sessions
              </Text>
              <Text size="sm" c="dimmed">
                Exportez toutes vos sessions et dossiers dans un fichier chiffré. Ce fichier pourra être importé sur
                n'importe quel compte.
              </Text>
              <PasswordInput
                label="Mot de passe de chiffrement"
                placeholder="Minimum 8 caractères"
                description="Ce mot de passe sera nécessaire pour importer les sessions"
                value={s.exportPassword}
                onChange={(event) => s.setExportPassword(event.currentTarget.value)}
              />
              <Group justify="flex-end">
                <Button color="red" loading={s.exportBusy} onClick={() => void s.exportAll()}>
                  Exporter
                </Button>
              </Group>
            </Stack>
            <Stack gap="md">
              <Text size="lg" fw={600}>
                Importer les sessions
              </Text>
              <Text size="sm" c="dimmed">
                Importez des sessions depuis un fichier d'export. Les sessions existantes avec le même nom seront
                écrasées.
              </Text>
              <FileButton onChange={s.setImportFile} accept=".tavro" resetRef={resetPicker}>
                {(props) => (
                  <Button {...props} variant="light" fullWidth>
                    {s.importFile ? s.importFile.name : "Sélectionner un fichier"}
                  </Button>
                )}
              </FileButton>
              <PasswordInput
                label="Mot de passe de déchiffrement"
                placeholder="Mot de passe utilisé lors de l'export"
                value={s.importPassword}
                onChange={(event) => s.setImportPassword(event.currentTarget.value)}
              />
              <Group justify="flex-end">
                <Button color="red" loading={s.importBusy} onClick={() => void s.importAll()}>
                  Importer
                </Button>
              </Group>
            </Stack>
          </Stack>
        </Tabs.Panel>
      </Tabs>
    </Modal>
  );
}
