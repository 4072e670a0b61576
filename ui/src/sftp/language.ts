export type EditorLanguage = "javascript" | "typescript" | "python" | "html" | "css" | "json" | "markdown";

const BY_EXTENSION: Record<string, EditorLanguage> = {
  js: "javascript",
  jsx: "javascript",
  ts: "typescript",
  tsx: "typescript",
  py: "python",
  html: "html",
  htm: "html",
  css: "css",
  scss: "css",
  sass: "css",
  json: "json",
  md: "markdown",
  markdown: "markdown",
};

// A name without "." is its own extension; null means plain text.
export function languageForFile(fileName: string): EditorLanguage | null {
  const extension = fileName.slice(fileName.lastIndexOf(".") + 1).toLowerCase();
  return Object.hasOwn(BY_EXTENSION, extension) ? (BY_EXTENSION[extension] ?? null) : null;
}
