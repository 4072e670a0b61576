// Above a dialog's shade, under the dialog (see the theme).
export const TOAST_Z_INDEX = 199;

// Where the toasts' column starts, set by the main layout while its sidebar shows: the toasts then
// stand beside the tree rather than over its rows.
export const TOAST_LEFT_VARIABLE = "--tavro-toast-left";

export function placeToastsAfter(width: number | null): void {
  const root = document.documentElement.style;
  if (width === null) root.removeProperty(TOAST_LEFT_VARIABLE);
  else root.setProperty(TOAST_LEFT_VARIABLE, `calc(${width}px + var(--mantine-spacing-md))`);
}
