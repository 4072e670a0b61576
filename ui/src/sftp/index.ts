import { createElement } from "react";

export interface SftpPanelProps {
  sftpId: number;
  fullscreenContainer: HTMLElement | null;
  isActive: boolean;
}

// Stands where the SFTP panel goes until that panel is built.
export function SftpPanel({ sftpId }: SftpPanelProps) {
  return createElement("div", { "data-sftp-id": sftpId });
}
