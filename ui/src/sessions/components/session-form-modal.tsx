import {
  Box,
  Button,
  FileButton,
  Group,
  Modal,
  NumberInput,
  PasswordInput,
  Select,
  Stack,
  Text,
  Textarea,
  TextInput,
} from "@mantine/core";
import { IconUpload } from "@tabler/icons-react";
import { useRef } from "react";
import { useSessionForm, type SessionFormProps } from "@/sessions/hooks/use-session-form";

export type SessionFormModalProps = SessionFormProps;

const TYPE_OPTIONS = [
  { value: "ssh", label: "SSH (connexion distante)" },
  { value: "local", label: "Local (shell local)" },
];
const AUTH_OPTIONS = [
  { value: "password", label: "Mot de passe" },
  { value: "key", label: "Clé privée" },
];
// Key files often have no extension (id_ed25519), hence the catch-all.
const KEY_FILES = ".pem,.key,.ppk,.txt,*";

export function SessionFormModal(props: SessionFormModalProps) {
  const { form, set, folders, busy, close, importKeyFile, save } = useSessionForm(props);
  const editing = props.editSession !== null;
  const ssh = form.sessionType === "ssh";
  const byKey = ssh && form.authType === "key";
  // Emptied after each read, so the same key file can be imported again.
  const resetKeyPicker = useRef<() => void>(null);

  return (
    // The fields scroll inside the dialog, which stays within the window; the buttons stay below them,
    // always in view.
    <Modal
      opened={props.opened}
      onClose={close}
      title={editing ? "Modifier la session" : "Nouvelle session"}
      size="lg"
      centered
      styles={{
        content: { display: "flex", flexDirection: "column" },
        body: { display: "flex", flexDirection: "column", flex: 1, minHeight: 0 },
      }}
    >
      <Box
        data-session-form-fields
        style={{ flex: "0 1 auto", minHeight: 0, overflowY: "auto", marginInline: -4, paddingInline: 4 }}
      >
        <Stack gap="md">
          <TextInput
            label="Nom de la session"
            placeholder="Production Server"
            required
            data-autofocus
            value={form.name}
            onChange={(event) => set("name", event.currentTarget.value)}
          />
          <Select
            label="Type de session"
            data={TYPE_OPTIONS}
            required
            disabled={editing}
            description={editing ? "Le type ne peut pas être modifié" : undefined}
            value={form.sessionType}
            onChange={(value) => set("sessionType", value ?? "ssh")}
          />
          {ssh && (
            <>
              <Group grow>
                <TextInput
                  label="Hôte"
                  placeholder="192.168.1.100"
                  required
                  value={form.host}
                  onChange={(event) => set("host", event.currentTarget.value)}
                />
                <NumberInput
                  label="Port"
                  min={1}
                  max={65535}
                  required
                  value={form.port}
                  onChange={(value) => set("port", value)}
                />
              </Group>
              <TextInput
                label="Nom d'utilisateur"
                placeholder="root"
                required
                value={form.username}
                onChange={(event) => set("username", event.currentTarget.value)}
              />
            </>
          )}
          <Select
            label="Dossier (optionnel)"
            placeholder="Choisir un dossier"
            data={[
              { value: "null", label: "Aucun (racine)" },
              ...folders.map((folder) => ({ value: String(folder.id), label: folder.name })),
            ]}
            clearable
            value={form.folderChoice}
            onChange={(value) => set("folderChoice", value)}
          />
          {ssh && (
            <Select
              label="Type d'authentification"
              data={AUTH_OPTIONS}
              required
              value={form.authType}
              onChange={(value) => set("authType", value ?? "password")}
            />
          )}
          {ssh && form.authType === "password" && (
            <PasswordInput
              label="Mot de passe (optionnel)"
              placeholder="Laissez vide pour saisie interactive"
              description="SSH demandera le mot de passe si non renseigné"
              value={form.password}
              onChange={(event) => set("password", event.currentTarget.value)}
            />
          )}
          {byKey && (
            <>
              <Textarea
                label="Clé privée (optionnel)"
                placeholder={"-----BEGIN OPENSSH PRIVATE KEY-----\n..."}
                description="SSH demandera la clé si non renseignée"
                minRows={4}
                autosize
                value={form.privateKey}
                onChange={(event) => set("privateKey", event.currentTarget.value)}
              />
              <Group>
                <FileButton
                  onChange={(file) => void importKeyFile(file).finally(() => resetKeyPicker.current?.())}
                  accept={KEY_FILES}
                  resetRef={resetKeyPicker}
                >
                  {(buttonProps) => (
                    <Button {...buttonProps} size="sm" variant="light" leftSection={<IconUpload size={14} />}>
                      Importer clé SSH (Linux/Windows)
                    </Button>
                  )}
                </FileButton>
              </Group>
              <Text size="sm" c="dimmed">
                Formats supportés: OpenSSH (.pem, id_rsa, id_ed25519), PuTTY (.ppk)
              </Text>
              <PasswordInput
                label="Phrase secrète (optionnel)"
                placeholder="Entrez la phrase secrète si la clé en a une"
                value={form.passphrase}
                onChange={(event) => set("passphrase", event.currentTarget.value)}
              />
            </>
          )}
          <Textarea
            label="Description (optionnel)"
            placeholder="Serveur de production principal"
            minRows={2}
            autosize
            value={form.description}
            onChange={(event) => set("description", event.currentTarget.value)}
          />
        </Stack>
      </Box>
      <Group justify="flex-end" pt="md" style={{ flexShrink: 0 }}>
        <Button variant="subtle" onClick={close}>
          Annuler
        </Button>
        <Button color="red" loading={busy} onClick={() => void save()}>
          {editing ? "Modifier" : "Créer la session"}
        </Button>
      </Group>
    </Modal>
  );
}
