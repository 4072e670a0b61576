import type { SftpPanelProps } from "@/sftp";

// Stands in for the SFTP panel where a test is about its host, not about the panel.
export function FakeSftpPanel({ sftpId, isActive }: SftpPanelProps) {
  return <div data-sftp-id={sftpId} data-sftp-active={isActive} />;
}
