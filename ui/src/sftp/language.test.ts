import { describe, expect, it } from "vitest";
import { editorExtensions } from "@/sftp/editor-language";
import { languageForFile } from "@/sftp/language";

describe("languageForFile", () => {
  it.each([
    ["app.js", "javascript"],
    ["View.JSX", "javascript"],
    ["main.ts", "typescript"],
    ["page.tsx", "typescript"],
    ["script.py", "python"],
    ["index.HTM", "html"],
    ["site.html", "html"],
    ["theme.scss", "css"],
    ["old.sass", "css"],
    ["a.css", "css"],
    ["package.json", "json"],
    ["json", "json"],
    ["README.md", "markdown"],
    ["notes.markdown", "markdown"],
    ["Makefile", null],
    ["archive.tar.gz", null],
    ["toString", null],
    ["constructor", null],
    [".bashrc", null],
  ])("%s opens as %s", (name, language) => {
    expect(languageForFile(name)).toBe(language);
  });

  it("gives a mode only to files with a language", () => {
    expect(editorExtensions("a.py")).toHaveLength(1);
    expect(editorExtensions("Makefile")).toEqual([]);
  });
});
