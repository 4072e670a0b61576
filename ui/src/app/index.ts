export { AppRoot } from "@/app/components/app-root";
