import { describe, expect, it } from "vitest";
import { fromEditorText, lineBreakOf, toEditorText } from "@/sftp/line-breaks";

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
