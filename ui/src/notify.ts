import { notifications } from "@mantine/notifications";

// The three kinds of toast every screen uses: a fixed title and colour each.
export function notifyError(message: string): void {
  notifications.show({ title: "Erreur", message, color: "red" });
}

export function notifySuccess(message: string): void {
  notifications.show({ title: "Succès", message, color: "green" });
}

export function notifyInfo(message: string): void {
  notifications.show({ title: "Information", message, color: "blue" });
}
