// @vitest-environment jsdom
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { LoginScreen } from "@/login";
import { field, formOf, labelled, renderInPage, submitForm, typeInto } from "@/test/render";

function setup(overrides: { onLogin?: () => Promise<void>; onRegister?: () => Promise<void>; loading?: boolean } = {}) {
  const onLogin = vi.fn(overrides.onLogin ?? (() => Promise.resolve()));
  const onRegister = vi.fn(overrides.onRegister ?? (() => Promise.resolve()));
  renderInPage(<LoginScreen onLogin={onLogin} onRegister={onRegister} loading={overrides.loading ?? false} />);
  return { onLogin, onRegister };
}

const type = typeInto;
const form = () => formOf("Nom d'utilisateur");
const submit = () => submitForm("Nom d'utilisateur");
const alertText = () => within(form()).queryByRole("alert")?.textContent ?? null;

function toRegister(): void {
  fireEvent.click(screen.getByRole("tab", { name: "Inscription" }));
}

describe("LoginScreen registration", () => {
  it.each([
    {
      name: "bo",
      password: "1234567",
      confirmation: "1234567",
      message: "Le mot de passe doit contenir au moins 8 caractères",
    },
    { name: "bo", password: "12345678", confirmation: "1234567x", message: "Les mots de passe ne correspondent pas" },
    {
      name: "bo",
      password: "12345678",
      confirmation: "12345678",
      message: "Le nom d'utilisateur doit contenir au moins 3 caractères",
    },
  ])("refuses $name / $password / $confirmation with no call", async ({ name, password, confirmation, message }) => {
    const { onRegister } = setup();
    toRegister();
    type("Nom d'utilisateur", name);
    type("Mot de passe", password);
    type("Confirmez le mot de passe", confirmation);
    await submit();
    expect(alertText()).toContain(message);
    expect(onRegister).not.toHaveBeenCalled();
  });

  it("on success toasts, empties both passwords and returns to the login tab with the name kept", async () => {
    const { onRegister } = setup();
    toRegister();
    expect(screen.getByText("Au moins 3 caractères")).toBeTruthy();
    type("Nom d'utilisateur", "alice");
    type("Mot de passe", "correct horse");
    type("Confirmez le mot de passe", "correct horse");
    await submit();
    expect(onRegister).toHaveBeenCalledWith("alice", "correct horse");
    await screen.findByText("Compte créé!");
    expect(screen.getByText("Vous pouvez maintenant vous connecter")).toBeTruthy();
    expect(screen.getByRole("tab", { name: "Connexion" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.queryByLabelText(labelled("Confirmez le mot de passe"))).toBeNull();
    expect(field("Nom d'utilisateur").value).toBe("alice");
    expect(field("Mot de passe").value).toBe("");
    toRegister();
    expect(field("Confirmez le mot de passe").value).toBe("");
  });

  it("on failure shows the back end's text and keeps all three fields", async () => {
    setup({ onRegister: () => Promise.reject("UNIQUE constraint failed: users.username") });
    toRegister();
    type("Nom d'utilisateur", "alice");
    type("Mot de passe", "12345678");
    type("Confirmez le mot de passe", "12345678");
    await submit();
    expect(alertText()).toContain("UNIQUE constraint failed: users.username");
    expect([
      field("Nom d'utilisateur").value,
      field("Mot de passe").value,
      field("Confirmez le mot de passe").value,
    ]).toEqual(["alice", "12345678", "12345678"]);
  });
});

describe("LoginScreen login", () => {
  it("a failed login shows the text as it came and empties only the password", async () => {
    const { onLogin } = setup({ onLogin: () => Promise.reject("Mot de passe incorrect") });
    type("Nom d'utilisateur", "alice");
    type("Mot de passe", "wrong");
    await submit();
    expect(onLogin).toHaveBeenCalledWith("alice", "wrong");
    await waitFor(() => expect(alertText()).toContain("Mot de passe incorrect"));
    expect(within(form()).getByRole("alert").textContent).toContain("Erreur");
    expect(field("Nom d'utilisateur").value).toBe("alice");
    expect(field("Mot de passe").value).toBe("");
    expect(screen.getByRole("tab", { name: "Connexion" }).getAttribute("aria-selected")).toBe("true");
  });

  it("an empty field is refused in the page; the alert stays across tab switches until the next submit", async () => {
    const { onLogin } = setup();
    type("Nom d'utilisateur", "alice");
    await submit();
    expect(onLogin).not.toHaveBeenCalled();
    expect(alertText()).toContain("Veuillez remplir tous les champs");
    toRegister();
    expect(alertText()).toContain("Veuillez remplir tous les champs");
    fireEvent.click(screen.getByRole("tab", { name: "Connexion" }));
    type("Mot de passe", "x");
    await submit();
    expect(alertText()).toBeNull();
  });

  it("while loading, fields are disabled and the button is busy", () => {
    setup({ loading: true });
    expect(field("Nom d'utilisateur").disabled).toBe(true);
    expect(field("Mot de passe").disabled).toBe(true);
    const button = screen.getByRole("button", { name: /Se connecter/ });
    expect(button.hasAttribute("data-loading")).toBe(true);
  });
});

describe("LoginScreen keyboard", () => {
  // Busy while a call runs, as the page root is: the fields are disabled until it answers.
  function Host({ onLogin, onRegister }: { onLogin: () => Promise<void>; onRegister: () => Promise<void> }) {
    const [loading, setLoading] = useState(false);
    const busy = (call: () => Promise<void>) => async () => {
      setLoading(true);
      try {
        await call();
      } finally {
        setLoading(false);
      }
    };
    return <LoginScreen onLogin={busy(onLogin)} onRegister={busy(onRegister)} loading={loading} />;
  }

  it.each([
    { after: "a refused login", register: false },
    { after: "registering", register: true },
  ])("after $after the password field takes the keyboard", async ({ register }) => {
    renderInPage(
      <Host onLogin={() => Promise.reject("Mot de passe incorrect")} onRegister={() => Promise.resolve()} />,
    );
    if (register) toRegister();
    type("Nom d'utilisateur", "alice");
    type("Mot de passe", "correct horse");
    if (register) type("Confirmez le mot de passe", "correct horse");
    await submit();
    await waitFor(() => expect(document.activeElement).toBe(field("Mot de passe")));
    expect(field("Mot de passe").value).toBe("");
  });
});
