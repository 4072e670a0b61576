import { describe, expect, it } from "vitest";
import { nameEnds } from "@/sftp/name-ends";

describe("nameEnds", () => {
  it.each([
    // The extension and four characters before it stay whole.
    ["rapport-trimestriel-2026-03.pdf", "rapport-trimestriel-202", "6-03.pdf"],
    ["archive.tar.gz", "archive", ".tar.gz"],
    ["IMG_20261217_1234.jpeg", "IMG_20261217_", "1234.jpeg"],
    // No extension: the last characters.
    ["Makefile-of-the-project", "Makefile-of-the-pro", "ject"],
    // A hidden name has no extension.
    [".bashrc-backup-copy", ".bashrc-backup-", "copy"],
    // A text after the dot too long to be an extension.
    ["notes.from-the-long-meeting", "notes.from-the-long-mee", "ting"],
    // The extension of a file in a folder, not a dot of the folder.
    ["site.v2/css/main", "site.v2/css/", "main"],
    ["site/css/main.css", "site/css/", "main.css"],
    // Characters outside the basic plane are never split.
    ["photo-😀😀😀😀.png", "photo-", "😀😀😀😀.png"],
  ])("%s keeps %s and %s", (name, head, tail) => {
    expect(nameEnds(name)).toEqual({ head, tail });
    expect(head + tail).toBe(name);
  });

  it.each(["a.txt", "ab.txt", "x", "", "abcde"])("%j is too short to be cut", (name) => {
    expect(nameEnds(name)).toEqual({ head: name, tail: "" });
  });
});
