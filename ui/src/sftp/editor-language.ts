import { css } from "@codemirror/lang-css";
import { html } from "@codemirror/lang-html";
import { javascript } from "@codemirror/lang-javascript";
import { json } from "@codemirror/lang-json";
import { markdown } from "@codemirror/lang-markdown";
import { python } from "@codemirror/lang-python";
import type { Extension } from "@uiw/react-codemirror";
import { languageForFile, type EditorLanguage } from "@/sftp/language";

const MODES: Record<EditorLanguage, () => Extension> = {
  javascript: () => javascript({ jsx: true }),
  typescript: () => javascript({ jsx: true, typescript: true }),
  python: () => python(),
  html: () => html(),
  css: () => css(),
  json: () => json(),
  markdown: () => markdown(),
};

export function editorExtensions(fileName: string): Extension[] {
  const language = languageForFile(fileName);
  return language === null ? [] : [MODES[language]()];
}
