// @vitest-environment node
// The page's imports run one way: the features build on the platform (the channel to the shell, store
// files, dialogs, texts, settings), the application frame builds on both, and nothing builds on the
// frame. Test support is for tests only.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

type Layer = "platform" | "app" | "feature" | "testing" | "config";

const UI = import.meta.dirname;

/** The layer of a file by its path inside ui/ (with "/" between folders). */
function layerOf(path: string): Layer {
  const top = path.split("/")[0];
  if (top === "platform") return "platform";
  if (top === "app" || path === "main.tsx") return "app";
  if (top === "testing") return "testing";
  return path.includes("/") ? "feature" : "config";
}

const isTest = (path: string) => /\.test\.tsx?$/.test(path);

/** Why an import from one file to another breaks the direction, or null when it does not. */
function fault(from: string, to: string): string | null {
  const a = layerOf(from);
  const b = layerOf(to);
  if (a === "platform" && (b === "feature" || b === "app")) return `the platform imports ${b === "app" ? "the frame" : "a feature"}`;
  if (a === "feature" && b === "app") return "a feature imports the frame";
  if (b === "testing" && a !== "testing" && !isTest(from)) return "a source imports test support";
  return null;
}

/** The relative specifiers a source names: static and dynamic imports, re-exports, type imports, mocks. */
function specifiers(text: string): string[] {
  const named = ts.preProcessFile(text, true, true).importedFiles.map((f) => f.fileName);
  const mocked = [...text.matchAll(/\bvi\.(?:mock|doMock)\(\s*["']([^"']+)["']/g)].map((m) => m[1]);
  return [...named, ...mocked].filter((s) => s.startsWith("."));
}

/** The file a specifier names, as a path inside the tree, "outside" for one beyond ui/, or null for none. */
function target(files: ReadonlySet<string>, from: string, spec: string): string | null {
  const base = join(dirname(from), spec.replace(/\?.*$/, "")).split(sep).join("/");
  if (base.startsWith("../")) return "outside";
  const candidates = [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`];
  return candidates.find((c) => files.has(c)) ?? null;
}

/** Every import against the direction, and every relative import that names no file, in a tree. */
function layerFaults(tree: ReadonlyMap<string, string>): string[] {
  const files = new Set(tree.keys());
  const found: string[] = [];
  for (const [from, text] of tree) {
    for (const spec of specifiers(text)) {
      const to = target(files, from, spec);
      if (to === null) {
        found.push(`${from}: "${spec}" names no file`);
        continue;
      }
      const why = to === "outside" ? null : fault(from, to);
      if (why) found.push(`${from} -> ${to}: ${why}`);
    }
  }
  return found;
}

function pageTree(): Map<string, string> {
  const tree = new Map<string, string>();
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      // This file's own cases name imports against the direction on purpose.
      else if (path === import.meta.filename) continue;
      else tree.set(relative(UI, path).split(sep).join("/"), /\.(m?ts|tsx)$/.test(name) ? readFileSync(path, "utf8") : "");
    }
  };
  walk(UI);
  return tree;
}

describe("the page's layers", () => {
  it("run one way: features on the platform, the frame on both, test support for tests", () => {
    expect(layerFaults(pageTree())).toEqual([]);
  });

  it("are all present, with imports in each allowed direction", () => {
    const tree = pageTree();
    const files = new Set(tree.keys());
    const seen = new Set<string>();
    for (const [from, text] of tree) {
      for (const spec of specifiers(text)) {
        const to = target(files, from, spec);
        if (to && to !== "outside" && layerOf(from) !== layerOf(to)) seen.add(`${layerOf(from)} -> ${layerOf(to)}`);
      }
    }
    for (const edge of ["feature -> platform", "app -> feature", "app -> platform"]) expect(seen).toContain(edge);
  });

  it.each([
    ["platform/a.ts", 'import { x } from "../library/tree";', "the platform imports a feature"],
    ["platform/a.ts", 'export { App } from "../app/App";', "the platform imports the frame"],
    ["library/a.ts", 'type W = typeof import("../app/MainWindow");', "a feature imports the frame"],
    ["library/a.ts", 'const w = await import("../app/MainWindow");', "a feature imports the frame"],
    ["platform/a.test.ts", 'vi.mock("../library/tree");', "the platform imports a feature"],
    ["library/a.ts", 'import type { FakeShell } from "../testing/fakeShell";', "a source imports test support"],
    ["library/a.ts", 'import "../library/gone";', "names no file"],
  ])("finds %s importing against the direction: %s", (from, text, why) => {
    const tree = new Map([
      [from, text],
      ["library/tree.ts", ""],
      ["app/App.tsx", ""],
      ["app/MainWindow.tsx", ""],
      ["testing/fakeShell.ts", ""],
    ]);
    const found = layerFaults(tree);
    expect(found).toHaveLength(1);
    expect(found[0]).toContain(why);
  });

  it.each([
    ["library/a.ts", 'import { ipc } from "../platform/ipc"; import { t } from "../platform/texts";'],
    ["app/a.ts", 'import { x } from "../library/tree"; import { ipc } from "../platform/ipc";'],
    ["main.tsx", 'import { App } from "./app/App";'],
    ["library/a.test.ts", 'import { FakeShell } from "../testing/fakeShell";'],
    ["testing/b.ts", 'import { x } from "../library/tree";'],
  ])("lets %s import as it does", (from, text) => {
    const tree = new Map([
      [from, text],
      ["library/tree.ts", ""],
      ["platform/ipc.ts", ""],
      ["platform/texts/index.ts", ""],
      ["app/App.tsx", ""],
      ["testing/fakeShell.ts", ""],
    ]);
    expect(layerFaults(tree)).toEqual([]);
  });
});
