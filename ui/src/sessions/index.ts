export { SessionTree, type SessionTreeProps } from "@/sessions/components/session-tree";
