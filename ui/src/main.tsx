// Style order matters: the component library's sheets, then the page's own
// rules, then the terminal views'.
import "@mantine/core/styles.css";
import "@mantine/notifications/styles.css";
import "@/styles/global.css";
import "@xterm/xterm/css/xterm.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "@/app";
import { installPageHooks } from "@/platform";

installPageHooks();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
