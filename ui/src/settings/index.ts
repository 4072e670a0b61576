export { AccountSettingsModal, type AccountSettingsModalProps } from "@/settings/components/account-settings-modal";
