import { describe, expect, it } from "vitest";
import { fromEditorText, lineBreakOf, textToSave, toEditorText } from "@/sftp/line-breaks";

describe("line breaks", () => {
  it.each([
    ["a\r\nb\r\n", "\r\n"],
    ["a\nb\n", "\n"],
    ["a\rb", "\r"],
    ["one line", "\n"],
    ["", "\n"],
  ])("%j keeps %j through the editor", (content, lineBreak) => {
    expect(lineBreakOf(content)).toBe(lineBreak);
    const text = toEditorText(content);
    expect(text).not.toMatch(/\r/);
    expect(fromEditorText(text, lineBreakOf(content))).toBe(content);
  });

  it("gives a line added in the editor the file's own break", () => {
    const lineBreak = lineBreakOf("a\r\nb\r\n");
    expect(fromEditorText("a\nnew\nb\n", lineBreak)).toBe("a\r\nnew\r\nb\r\n");
  });
});

describe("the text a save writes", () => {
  it.each(["unix\nwindows\r\nold mac\rend\n", "old mac\rthen unix\n", "a\r\n\r\nb\n\r", "no break", ""])(
    "is the file as read while %j is untouched",
    (content) => {
      expect(textToSave(content, toEditorText(content))).toBe(content);
    },
  );

  it.each([
    ["unix\nwindows\r\nold mac\rend\n", "unix\nwindows\nold mac\nend\nmore\n", "unix\nwindows\nold mac\nend\nmore\n"],
    ["old mac\rthen unix\n", "old mac\rthen unix\nmore\n".replace(/\r/g, "\n"), "old mac\rthen unix\rmore\r"],
    ["a\r\nb\n", "a\nb\nc", "a\r\nb\r\nc"],
  ])("of an edited %j is the edit with the first line break", (content, edited, saved) => {
    expect(textToSave(content, edited)).toBe(saved);
  });
});
