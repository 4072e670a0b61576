/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

const FONT_WEIGHTS = [400, 500, 600, 700] as const;
const fontFiles = fileURLToPath(new URL("./node_modules/@fontsource/jetbrains-mono/files/", import.meta.url));

// The terminal font is served from our own origin: the entry document's font
// stylesheet and its files are emitted beside the bundle, never fetched.
function bundledTerminalFont(): Plugin {
  return {
    name: "tavro-terminal-font",
    apply: "build",
    generateBundle() {
      const faces = FONT_WEIGHTS.map((weight) => {
        const file = `jetbrains-mono-latin-${weight}-normal.woff2`;
        this.emitFile({ type: "asset", fileName: `assets/${file}`, source: readFileSync(fontFiles + file) });
        return [
          "@font-face {",
          "  font-family: 'JetBrains Mono';",
          "  font-style: normal;",
          "  font-display: swap;",
          `  font-weight: ${weight};`,
          `  src: url(./${file}) format('woff2');`,
          "}",
        ].join("\n");
      });
      this.emitFile({ type: "asset", fileName: "assets/jetbrains-mono.css", source: faces.join("\n") + "\n" });
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [react(), bundledTerminalFont()],
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    cssCodeSplit: false,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        // The one style sheet carries the entry's name, like the script.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "node",
    setupFiles: ["./vitest.setup.ts"],
    // A bound for a stuck test, not a speed figure: jsdom renders of the whole layout take a
    // second on an idle machine and several while the window tests run beside them.
    testTimeout: 30000,
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
