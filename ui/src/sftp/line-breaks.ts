// The editor works on "\n" lines; a file keeps the line break it came with
// (the first one found), so saving a CRLF file does not rewrite every line.
export function lineBreakOf(content: string): string {
  return /\r\n|\r|\n/.exec(content)?.[0] ?? "\n";
}

export function toEditorText(content: string): string {
  return content.replace(/\r\n?/g, "\n");
}

export function fromEditorText(text: string, lineBreak: string): string {
  return lineBreak === "\n" ? text : text.replace(/\n/g, lineBreak);
}

// What a save writes: the file exactly as it was read while the text is
// unchanged (a file of mixed breaks stays as it is), else the edited text with
// the file's first line break.
export function textToSave(content: string, edited: string): string {
  return edited === toEditorText(content) ? content : fromEditorText(edited, lineBreakOf(content));
}
