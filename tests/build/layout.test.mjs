// The page's build output as the shell embeds it: one main script, the editor's module that the page
// preloads, and the language packages and modes that a fenced code block loads, none of which imports the
// main script. Reads the page of the test build (scripts/build.sh test builds it before the tests).
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { describe, it } from "node:test";
import { fileURLToPath } from "node:url";

const DIST = resolve(dirname(fileURLToPath(import.meta.url)), "../../build/page");
const read = (key) => readFileSync(join(DIST, key), "utf8");
/** The assets a script imports statically, as keys ("/assets/…"). */
const staticImports = (code) =>
  [...code.matchAll(/(?:^|[;}\s])import\s*(?:[^"'`;()]*?from\s*)?["'`]\.\/([^"'`]+)["'`]/g)].map(
    (m) => `/assets/${m[1]}`,
  );

describe("the page's asset layout", () => {
  assert.ok(existsSync(join(DIST, "index.html")), `no page in ${DIST}: build it with scripts/build.sh test`);
  const page = read("index.html");
  const main = page.match(/<script type="module" crossorigin src="([^"]+)"><\/script>/)?.[1];
  const preloaded = [...page.matchAll(/<link rel="modulepreload" crossorigin href="([^"]+)">/g)].map((m) => m[1]);
  const editor = preloaded.find((key) => /^\/assets\/editor-[\w-]+\.js$/.test(key));
  const scripts = readdirSync(join(DIST, "assets"))
    .filter((f) => f.endsWith(".js"))
    .map((f) => `/assets/${f}`);

  it("starts from one module script that imports the preloaded editor module", () => {
    assert.equal([...page.matchAll(/<script/g)].length, 1, "one script, no inline one");
    assert.ok(main && editor, `main script ${main}, editor module ${editor}`);
    const imports = staticImports(read(main));
    assert.ok(imports.includes(editor), "the main script imports the editor module");
    assert.deepEqual(
      imports.filter((key) => !preloaded.includes(key)),
      [],
      "every module the start needs is preloaded",
    );
  });

  it("preloads the editor module and the bundler's runtime, nothing else", () => {
    assert.deepEqual(
      preloaded.filter((key) => key !== editor && !/^\/assets\/rolldown-runtime-[\w-]+\.js$/.test(key)),
      [],
    );
  });

  it("leaves the HTML, CSS and JavaScript that Markdown can nest out of the start, loaded on their own", () => {
    // A node name of each grammar.
    const grammars = ["SelfClosingEndTag", "KeyframesStatement", "ArrowFunction"];
    const start = [main, ...preloaded];
    for (const key of start)
      for (const name of grammars) assert.ok(!read(key).includes(name), `${key} holds ${name}`);
    const lazy = scripts.filter((key) => !start.includes(key));
    for (const name of grammars)
      assert.ok(lazy.some((key) => read(key).includes(name)), `no script holds ${name}`);
  });

  it("gives the editor module nothing of the page's own to import", () => {
    assert.deepEqual(
      staticImports(read(editor)).filter((key) => !preloaded.includes(key)),
      [],
    );
  });

  it("holds every script in characters of one byte, the width JavaScriptCore scans fastest", () => {
    const workers = readdirSync(join(DIST, "assets")).filter((f) => /\.worker-[\w-]+\.js$/.test(f));
    assert.ok(workers.length > 0, "the page's workers are among the scripts");
    for (const key of scripts) {
      const wide = read(key).match(/[^\u0000-\u00ff]/u);
      assert.equal(wide, null, `${key} holds ${wide && JSON.stringify(wide[0])}`);
    }
  });

  it("keeps the language packages out of the start, each importing the editor module and not the page", () => {
    const start = new Set([main, ...preloaded]);
    const lazy = scripts.filter((key) => !start.has(key));
    const packages = lazy.filter((key) => staticImports(read(key)).includes(editor));
    // The packages of the editor's language list, each a module of its own (Python's, Rust's, …).
    assert.ok(packages.length >= 10, `${packages.length} language packages import the editor module`);
    for (const key of packages) assert.ok(!staticImports(read(key)).includes(main), `${key} imports the main script`);
  });
});
