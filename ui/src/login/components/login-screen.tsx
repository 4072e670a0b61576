import { Alert, Button, Container, Paper, PasswordInput, Stack, Tabs, Text, TextInput, Title } from "@mantine/core";
import { notifications } from "@mantine/notifications";
import { IconAlertCircle, IconCheck, IconKey, IconLogin, IconUserEdit, IconUserPlus } from "@tabler/icons-react";
import { useLoginForm } from "@/login/hooks/use-login-form";

export interface LoginScreenProps {
  onLogin: (username: string, password: string) => Promise<void>;
  onRegister: (username: string, password: string) => Promise<void>;
  loading: boolean;
  // The name the form starts with (the user who logged out), or "".
  lastUsername?: string;
}

function showRegistered(): void {
  notifications.show({
    title: "Compte créé!",
    message: "Vous pouvez maintenant vous connecter",
    color: "green",
    icon: <IconCheck size={18} />,
  });
}

export function LoginScreen({ onLogin, onRegister, loading, lastUsername = "" }: LoginScreenProps) {
  const form = useLoginForm({ onLogin, onRegister, onRegistered: showRegistered, loading, lastUsername });
  // The keyboard starts where the user types first: the name, or the password when the name is given.
  const nameGiven = lastUsername !== "";
  const registering = form.authMode === "register";

  return (
    <Container
      size="xs"
      style={{ minHeight: "100vh", display: "flex", flexDirection: "column", justifyContent: "center" }}
    >
      <Stack align="center" gap={0} mb="xl">
        <Text size="60px" c="red.5" lh={1.2}>
          💠
        </Text>
        <Title order={1} c="red.5">
          Tavro
        </Title>
        <Text c="dimmed" size="sm">
          Client SSH multiplateforme
        </Text>
      </Stack>
      <Paper withBorder shadow="md" p={30} radius="md">
        <Tabs
          value={form.authMode}
          onChange={(value) => value && form.setAuthMode(value === "register" ? "register" : "login")}
        >
          <Tabs.List grow>
            <Tabs.Tab value="login" leftSection={<IconKey size={16} />}>
              Connexion
            </Tabs.Tab>
            <Tabs.Tab value="register" leftSection={<IconUserPlus size={16} />}>
              Inscription
            </Tabs.Tab>
          </Tabs.List>
        </Tabs>
        <form onSubmit={(event) => void form.submit(event)}>
          <Stack gap="md" mt="md">
            <TextInput
              label="Nom d'utilisateur"
              placeholder="Entrez votre nom d'utilisateur"
              description={registering ? "Au moins 3 caractères" : undefined}
              required
              disabled={loading}
              autoFocus={!nameGiven}
              value={form.username}
              onChange={(event) => form.setUsername(event.currentTarget.value)}
            />
            <PasswordInput
              label="Mot de passe"
              placeholder="Entrez votre mot de passe"
              description={registering ? "Au moins 8 caractères" : undefined}
              ref={form.passwordField}
              required
              disabled={loading}
              autoFocus={nameGiven}
              value={form.password}
              onChange={(event) => form.setPassword(event.currentTarget.value)}
            />
            {registering && (
              <PasswordInput
                label="Confirmez le mot de passe"
                placeholder="Confirmez votre mot de passe"
                required
                disabled={loading}
                value={form.confirmation}
                onChange={(event) => form.setConfirmation(event.currentTarget.value)}
              />
            )}
            {form.error !== "" && (
              <Alert icon={<IconAlertCircle size={16} />} title="Erreur" color="red">
                {form.error}
              </Alert>
            )}
            <Button
              type="submit"
              fullWidth
              color={registering ? "green" : "red"}
              leftSection={registering ? <IconUserEdit size={18} /> : <IconLogin size={18} />}
              loading={loading}
            >
              {registering ? "Créer un compte" : "Se connecter"}
            </Button>
          </Stack>
        </form>
      </Paper>
    </Container>
  );
}
