import { nameEnds } from "@/sftp/name-ends";

export const ELLIPSIS = "…";

// The name as it is shown in a room that `fits` measures: whole when it fits, else its start, an
// ellipsis and its end with the extension (nameEnds), with as much of the start as the room takes.
// Only characters of the name and the one ellipsis are shown, never a gap or a space.
export function middleCut(name: string, fits: (text: string) => boolean): string {
  if (fits(name)) return name;
  const { head, tail } = nameEnds(name);
  const start = Array.from(head);
  const shown = (kept: number) => start.slice(0, kept).join("") + ELLIPSIS + tail;
  // The longest start that fits; none when even the ellipsis and the end do not.
  let low = 0;
  let high = start.length - 1;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    if (fits(shown(middle))) low = middle;
    else high = middle - 1;
  }
  return shown(low);
}
