import { createTheme, Modal, type MantineColorsTuple } from "@mantine/core";

const red: MantineColorsTuple = [
  "#fff5f5",
  "#ffe3e3",
  "#ffc9c9",
  "#ffa8a8",
  "#ff8787",
  "#ff6b6b",
  "#fa5252",
  "#f03e3e",
  "#e03131",
  "#c92a2a",
];

// A dialog's shade goes under the toasts, which stay under the dialog itself (Mantine draws a
// modal's shade and its content at one level, 200): a toast never hides a dialog's controls.
const MODAL_OVERLAY_Z_INDEX = 198;

export const theme = createTheme({
  colors: { red },
  primaryColor: "red",
  components: {
    Modal: Modal.extend({ defaultProps: { overlayProps: { zIndex: MODAL_OVERLAY_Z_INDEX } } }),
  },
});
