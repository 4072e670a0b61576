// A long file name is cut in its middle: its start and its end, with the extension, are what tell
// one file from another ("rapport-2026-03.pdf" from "rapport-2026-04.pdf").

export interface NameEnds {
  // Shown from its start, cut with an ellipsis when room runs out.
  head: string;
  // Always shown whole: the extension and the few characters before it.
  tail: string;
}

// Characters of the stem kept before the extension, so numbered names stay apart.
const STEM_KEPT = 4;
// A text after the last dot longer than this is no extension ("notes.from the meeting").
const LONGEST_EXTENSION = 10;

// Counted in code points, so no character is split in two.
export function nameEnds(name: string): NameEnds {
  const chars = Array.from(name);
  // The extension belongs to the last part of a relative path (a file of a folder upload).
  const lastPart = Math.max(chars.lastIndexOf("/"), chars.lastIndexOf("\\")) + 1;
  const dot = chars.lastIndexOf(".");
  // A leading dot starts a hidden name (.bashrc), not an extension.
  const extension = dot > lastPart && chars.length - dot - 1 <= LONGEST_EXTENSION ? chars.length - dot : 0;
  const tailLength = Math.min(chars.length, extension + STEM_KEPT);
  // Too short to be worth cutting: all of it is the head, so it reads as one piece.
  if (chars.length <= tailLength + 1) return { head: name, tail: "" };
  return {
    head: chars.slice(0, chars.length - tailLength).join(""),
    tail: chars.slice(chars.length - tailLength).join(""),
  };
}
