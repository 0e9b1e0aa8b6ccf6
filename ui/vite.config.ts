import { defineConfig } from "vitest/config";
import type { Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { resolveSettings, writeSettings } from "../scripts/build-settings.mjs";
import { textTablesAsText } from "./build/textTables";

const root = fileURLToPath(new URL(".", import.meta.url));

// The build folder (VELLICOR_BUILD_DIR, set by scripts/build-page.sh) the page is built for: the page goes
// into its page/, with the build settings of its build-settings.json, which the folder's native build reads
// too. Without one (a page build of its own, the dev server, the tests) the page goes into dist/ and the
// settings are resolved from the declarations and the environment, with nothing written.
const buildDir = process.env.VELLICOR_BUILD_DIR
  ? resolve(process.env.VELLICOR_BUILD_DIR)
  : null;

// Each setting the page uses is a global __NAME__.
function settingDefines(build: boolean): Record<string, string> {
  const { settings, page } =
    build && buildDir
      ? writeSettings(join(buildDir, "build-settings.json"))
      : resolveSettings();
  return Object.fromEntries(
    page.map((name) => [`__${name}__`, JSON.stringify(settings[name])]),
  );
}

const require = createRequire(import.meta.url);

// The OCR engine's worker, its LSTM-only cores (one per WebAssembly feature level; each loader carries its
// module) and the LSTM trained data, gzip-compressed as the packages ship it. The page names them by path.
const OCR_CORES = [
  "tesseract-core-lstm",
  "tesseract-core-simd-lstm",
  "tesseract-core-relaxedsimd-lstm",
];
const OCR_LANGUAGES = ["eng", "deu", "fra", "spa", "ita"];

function ocrAssets(): Plugin {
  const files: [string, string][] = [
    ["worker.min.js", "tesseract.js/dist/worker.min.js"],
    ...OCR_CORES.flatMap((core): [string, string][] => [
      [`${core}.wasm`, `tesseract.js-core/${core}.wasm`],
      [`${core}.wasm.js`, `tesseract.js-core/${core}.wasm.js`],
    ]),
    ...OCR_LANGUAGES.map((lang): [string, string] => [
      `${lang}.traineddata.gz`,
      `@tesseract.js-data/${lang}/4.0.0_best_int/${lang}.traineddata.gz`,
    ]),
  ];
  return {
    name: "ocr-assets",
    apply: "build",
    // The engine's own default names a CDN for its worker; the page's default is its own asset.
    transform(code, id) {
      if (
        !id
          .replace(/\\/g, "/")
          .endsWith("tesseract.js/src/worker/browser/defaultOptions.js")
      )
        return null;
      const local = code.replace(
        /workerPath: `https:[^`]*`/,
        'workerPath: "/ocr/worker.min.js"',
      );
      if (local === code)
        this.error("the OCR engine's default worker path was not found");
      return local;
    },
    generateBundle() {
      for (const [name, from] of files)
        this.emitFile({
          type: "asset",
          fileName: `ocr/${name}`,
          source: readFileSync(require.resolve(from)),
        });
    },
  };
}

// The languages' list loads the Markdown of a fence of Markdown from lang-markdown, whose module builds the
// HTML language at its top and so would put HTML back into the start: the page's own stands in.
function ownMarkdownFence(): Plugin {
  const own = join(root, "editor/markdownSupport.ts");
  return {
    name: "own-markdown-fence",
    enforce: "pre",
    resolveId(id, importer) {
      const fromList = importer
        ?.replace(/\\/g, "/")
        .includes("/node_modules/@codemirror/language-data/");
      return id === "@codemirror/lang-markdown" && fromList ? own : null;
    },
  };
}

// The editor's core, its syntax trees and Markdown, the language the page itself parses, with the
// bundler's runtime helpers that both modules use. The other languages, HTML with its CSS and JavaScript
// among them (loaded after the editor's first frame), stay in their own packages, as does the LR parser
// runtime that only they use; the languages' list, which loads them, stays with the page.
const EDITOR_PACKAGES = [
  "@codemirror/(state|view|language|autocomplete|commands|search|lint|streamparser)",
  "@codemirror/lang-markdown",
  "@lezer/(common|highlight|markdown)",
  "@marijn/find-cluster-break",
  "style-mod",
  "w3c-keyname",
  "crelt",
];
const EDITOR_LIBRARIES = new RegExp(
  `node_modules/(${EDITOR_PACKAGES.join("|")})/|^\\0rolldown/runtime`,
);

export default defineConfig(({ command }) => ({
  root,
  plugins: [react(), ocrAssets(), textTablesAsText(), ownMarkdownFence()],
  define: settingDefines(command === "build"),
  // The page is served from the application's own scheme at its root.
  base: "/",
  build: {
    outDir: buildDir
      ? join(buildDir, "page")
      : fileURLToPath(new URL("../dist", import.meta.url)),
    emptyOutDir: true,
    target: "es2022",
    // No inline scripts or data-URL modules: the security policy admits scripts by file only.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        // Source text with a character beyond Latin-1 is held and scanned in two bytes a character by
        // JavaScriptCore; escaped, every module stays in one byte a character.
        charset: "ascii",
        // The editor's libraries form one module of their own, which the page preloads beside its main
        // script and which every language package, loaded when a code block names it, imports.
        codeSplitting: {
          groups: [
            {
              name: "editor",
              test: EDITOR_LIBRARIES,
              includeDependenciesRecursively: false,
            },
          ],
        },
      },
    },
  },
  // The parse worker reads the same modules as the page, text tables included.
  worker: {
    plugins: () => [textTablesAsText()],
    rolldownOptions: { output: { charset: "ascii" } },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["**/*.test.ts", "**/*.test.tsx"],
    // A loaded machine may take several times a test's usual time: only a hung test should run out.
    testTimeout: 60_000,
  },
}));
