import { MantineProvider } from "@mantine/core";
import { Notifications } from "@mantine/notifications";
import { useState } from "react";
import * as api from "@/app/api";
import { MainLayout } from "@/app/components/main-layout";
import { useFullscreenElement } from "@/app/hooks/use-fullscreen-element";
import { theme } from "@/app/theme";
import { TOAST_LEFT_VARIABLE, TOAST_Z_INDEX } from "@/app/toast-place";
import { LoginScreen } from "@/login";
import type { User } from "@/records";

// The authentication gate: the login screen until a login succeeds, then the
// main layout until a logout succeeds. The page always starts logged out.
export function AppRoot() {
  const [user, setUser] = useState<User | null>(null);
  const [loading, setLoading] = useState(false);
  // Who logged out last: the login screen offers that name again.
  const [lastUsername, setLastUsername] = useState("");
  const fullscreen = useFullscreenElement();

  const onLogin = async (username: string, password: string) => {
    setLoading(true);
    try {
      setUser(await api.login(username, password));
    } finally {
      setLoading(false);
    }
  };

  const onRegister = async (username: string, password: string) => {
    setLoading(true);
    try {
      await api.register(username, password);
    } finally {
      setLoading(false);
    }
  };

  const onLogout = async () => {
    try {
      await api.logout();
      setLastUsername(user?.username ?? "");
      setUser(null);
    } catch (err) {
      console.error("Logout failed:", err);
    }
  };

  return (
    <MantineProvider theme={theme} defaultColorScheme="dark">
      {/* Made anew for each place: the toasts themselves live in the library's store. At the
          bottom, beside the sidebar: the controls a user reaches for next (a dialog's close mark,
          the tabs, the toolbars, the row menus at the right) stand elsewhere. */}
      <Notifications
        key={fullscreen ? "fullscreen" : "page"}
        position="bottom-left"
        zIndex={TOAST_Z_INDEX}
        {...(fullscreen
          ? { portalProps: { target: fullscreen } }
          : { style: { left: `var(${TOAST_LEFT_VARIABLE}, var(--mantine-spacing-md))` } })}
      />
      {user === null ? (
        <LoginScreen onLogin={onLogin} onRegister={onRegister} loading={loading} lastUsername={lastUsername} />
      ) : (
        <MainLayout user={user} onLogout={onLogout} onUserUpdate={setUser} />
      )}
    </MantineProvider>
  );
}
