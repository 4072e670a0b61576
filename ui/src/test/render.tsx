import { MantineProvider } from "@mantine/core";
import { Notifications } from "@mantine/notifications";
import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { theme } from "@/app/theme";

// A screen the way AppRoot hosts it: inside the theme, beside the toasts.
export const inPage = (ui: ReactElement) => (
  <MantineProvider theme={theme} defaultColorScheme="dark">
    <Notifications position="top-right" />
    {ui}
  </MantineProvider>
);

// Renders a screen as AppRoot hosts it; rerender it with inPage, so that it is not mounted anew.
export function renderInPage(ui: ReactElement) {
  return render(inPage(ui));
}

// A promise the test settles by hand, to hold a call "under way".
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Form fields by their label; labels carry the required mark after the text.
export const labelled = (label: string) => new RegExp(`^${label}`);
export const field = (label: string) => screen.getByLabelText(labelled(label)) as HTMLInputElement;
export const typeInto = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
export const formOf = (label: string) => field(label).closest("form") as HTMLFormElement;
export const submitForm = (label: string) => act(async () => void fireEvent.submit(formOf(label)));
