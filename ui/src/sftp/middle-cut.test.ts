import { describe, expect, it } from "vitest";
import { ELLIPSIS, middleCut } from "@/sftp/middle-cut";

// A room of `width` characters, each code point one wide.
const room = (width: number) => (text: string) => Array.from(text).length <= width;

describe("middleCut", () => {
  it.each([
    // Names that fit are shown whole, however they would be cut.
    ["big300.bin", 10, "big300.bin"],
    ["src/f1.c", 8, "src/f1.c"],
    ["src/lib/l3.h", 40, "src/lib/l3.h"],
    // Names that do not: their start, one ellipsis and their end with the extension.
    ["rapport-trimestriel-2026-03.pdf", 30, `rapport-trimestriel-2${ELLIPSIS}6-03.pdf`],
    ["rapport-trimestriel-2026-03.pdf", 20, `rapport-tri${ELLIPSIS}6-03.pdf`],
    ["src/lib/l3.h", 11, `src/${ELLIPSIS}b/l3.h`],
    // Characters outside the basic plane are kept or left whole.
    ["😀😀😀😀-photo-vacances.png", 12, `😀😀😀${ELLIPSIS}nces.png`],
    // No room for any of the start: the ellipsis and the end.
    ["rapport-trimestriel-2026-03.pdf", 5, `${ELLIPSIS}6-03.pdf`],
    ["big300.bin", 9, `${ELLIPSIS}g300.bin`],
    // A name too short to keep an end gives way at its end.
    ["abcde", 4, `abc${ELLIPSIS}`],
  ])("%s in %i characters reads %s", (name, width, shown) => {
    expect(middleCut(name, room(width))).toBe(shown);
  });
});
