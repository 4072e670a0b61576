export { SftpPanel, type SftpPanelProps } from "@/sftp/components/sftp-panel";
