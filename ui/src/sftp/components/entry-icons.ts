import type { IconNode } from "@tabler/icons-react";
import { __iconNode as dotsNode } from "@tabler/icons-react/icons/IconDots";
import { __iconNode as fileNode } from "@tabler/icons-react/icons/IconFile";
import { __iconNode as folderNode } from "@tabler/icons-react/icons/IconFolder";

// The row icons are Tabler's outline icons drawn as one image each, in the colour the row's text
// (and its menu button's) has: an image is drawn once and then copied, while an inline SVG per row
// was stroked again at every step of a scroll and made each new row a few element trees more.
function iconUrl(node: IconNode, color: string): string {
  const shapes = node
    .map(([tag, attrs]) => {
      const fields = Object.entries(attrs)
        .filter(([name]) => name !== "key")
        .map(([name, value]) => `${name}="${String(value)}"`)
        .join(" ");
      return `<${tag} ${fields}/>`;
    })
    .join("");
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" ` +
    `stroke="${color}" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">${shapes}</svg>`;
  return `url("data:image/svg+xml,${encodeURIComponent(svg)}")`;
}

let sheet: HTMLStyleElement | null = null;

// Gives the icons their images, in the colours of the first row in `list` and of its menu button,
// once there is one. Once is enough: the page has one theme.
export function installEntryIcons(list: Element): void {
  if (sheet) return;
  const row = list.querySelector(".sftp-entry-row");
  const button = row?.querySelector("button");
  if (!row || !button) return;
  const text = getComputedStyle(row).color;
  const accent = getComputedStyle(button).color;
  const icons: [string, IconNode, string][] = [
    ["folder", folderNode, text],
    ["file", fileNode, text],
    ["dots", dotsNode, accent],
  ];
  sheet = document.createElement("style");
  sheet.textContent = icons
    .map(
      ([name, node, color]) => `.sftp-entry-icon[data-icon="${name}"] { background-image: ${iconUrl(node, color)}; }`,
    )
    .join("\n");
  document.head.append(sheet);
}
