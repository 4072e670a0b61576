export { LoginScreen, type LoginScreenProps } from "@/login/components/login-screen";
