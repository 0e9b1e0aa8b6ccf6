// The library and share figures in the real window: title search over 5,000 blocks from keystroke to
// the next drawn frame (beside the same keystroke in a bare input of the same window), the line diff at
// its cap (2,000 × 2,000 lines) and the decoding of the largest pack code, in the window's own engine.
//   xvfb-run -a env VELLICOR_BIN=build/src/vellicor node bench/library.mjs [--runs N]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { By, Key } from "selenium-webdriver";
import { build } from "vite";
import { textTablesAsText } from "../ui/build/textTables.ts";
import {
  dataDir,
  element,
  launch,
  pageReady,
  waitFor,
} from "../tests/e2e/harness.mjs";
import { FRAME_PROBE } from "./frame_probe.mjs";
import { codeOf, largePack } from "../tests/e2e/shareCodes.mjs";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const RUNS = Math.max(5, arg("runs", 5));
const BLOCKS = 5000;
const TARGETS = { search: 16, diff: 150, pack: 50 };
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], n: s.length };
};
const ms = (x) => `${x.toFixed(2)} ms`;

// The page's own modules, bundled for the window's engine.
const bundled = await build({
  root: new URL("..", import.meta.url).pathname,
  configFile: false,
  logLevel: "error",
  // The page's text tables are imported as JSON text, as the page's build makes them.
  plugins: [textTablesAsText()],
  // The bundle runs in a page, not under Node.
  define: { "process.env.NODE_ENV": JSON.stringify("production") },
  build: {
    write: false,
    minify: true,
    lib: { entry: "bench/library_page.ts", formats: ["iife"], name: "vlBench" },
  },
});
const pageModules = (Array.isArray(bundled) ? bundled[0] : bundled).output[0]
  .code;

const words = [
  "draft",
  "review",
  "tone",
  "legal",
  "summary",
  "reply",
  "intro",
  "offer",
  "plan",
  "notes",
];
const home = mkdtempSync(join(tmpdir(), "vl-bench-lib-"));
mkdirSync(dataDir(home), { recursive: true });
writeFileSync(
  join(dataDir(home), "state.json"),
  JSON.stringify({
    state: {
      tabs: [{ id: "t1", title: "Bench", content: "", vars: {}, anchors: [] }],
      activeId: "t1",
      library: Array.from({ length: BLOCKS }, (_, i) => ({
        id: `b${i}`,
        kind: i % 7 === 0 ? "template" : "snippet",
        title: `${words[i % 10]} ${words[(i * 7) % 10]} ${i}`,
        content: `Block ${i}`,
        version: 1,
      })),
      libFolders: [],
      nodes: [],
    },
  }),
);
writeFileSync(
  join(dataDir(home), "images.json"),
  JSON.stringify({ state: {} }),
);

const app = await launch({ home });
const { driver } = app;
try {
  await pageReady(driver);
  await waitFor(
    "5,000 rows",
    () =>
      driver.executeScript(
        `return document.querySelector('.lib-panel .lib')?.style.height === '${BLOCKS * 32}px'`,
      ),
    60_000,
  );
  // From the page's receipt of the key to the first task after the next frame.
  await driver.executeScript(`${FRAME_PROBE}
    window.__vlKeys = [];
    document.addEventListener('keydown', () => {
      const t0 = performance.now();
      afterFrame(t0, (start, end) => window.__vlKeys.push(end - start));
    }, true);
    const bare = document.createElement('input');
    bare.id = 'bench-bare';
    bare.style.cssText = 'position:fixed;bottom:0;right:0;width:80px;z-index:99';
    document.body.append(bare);`);
  const keyTimes = async (field, keys) => {
    const times = [];
    for (const key of keys) {
      const before = await driver.executeScript(
        "return window.__vlKeys.length",
      );
      await field.sendKeys(key);
      times.push(
        await waitFor(
          "the frame",
          () =>
            driver.executeScript(
              `return window.__vlKeys.length > ${before} && window.__vlKeys[${before}]`,
            ),
          60_000,
        ),
      );
    }
    return times;
  };
  // Each run types a word that narrows the list step by step and takes it back.
  const typed = [
    "r",
    "e",
    "v",
    "i",
    Key.BACK_SPACE,
    Key.BACK_SPACE,
    Key.BACK_SPACE,
    Key.BACK_SPACE,
  ];
  const search = await element(driver, ".lib-panel .search");
  const bare = await driver.findElement(By.id("bench-bare"));
  const searchTimes = [];
  const bareTimes = [];
  for (let r = 0; r < RUNS; r++) {
    searchTimes.push(...(await keyTimes(search, typed)));
    bareTimes.push(...(await keyTimes(bare, typed)));
  }
  const listed = await driver.executeScript(
    "return document.querySelector('.lib-panel .lib').style.height",
  );
  if (listed !== `${BLOCKS * 32}px`)
    throw new Error(`the search did not return to the whole list (${listed})`);

  const inPage = (body, ...args) =>
    driver.executeAsyncScript(
      `${pageModules};\nconst done = arguments[arguments.length - 1];\n(async () => {${body}})().then(done, (e) => done({ error: String(e) }));`,
      ...args,
    );

  const diffTimes = await inPage(
    `// Two texts of 2,000 lines that differ from first to last line, a third of their lines shared.
     const old = [], neu = [];
     for (let i = 0; i < 2000; i++) {
       old.push(i % 3 === 0 ? 'shared line ' + i : 'old line ' + i);
       neu.push(i % 3 === 0 ? 'shared line ' + i : 'new line ' + i);
     }
     old[0] = 'old first'; neu[1999] = 'new last';
     const a = old.join('\\n'), b = neu.join('\\n');
     const times = [];
     let rows = 0;
     for (let r = 0; r < ${RUNS}; r++) {
       const t0 = performance.now();
       rows = vlBench.lineDiff(a, b).length;
       times.push(performance.now() - t0);
     }
     return { times, rows };`,
  );
  if (diffTimes.error) throw new Error(diffTimes.error);

  const code = await codeOf("VLL1.", largePack());
  const packTimes = await inPage(
    `const code = arguments[0];
     const times = [];
     let items = 0;
     for (let r = 0; r < ${RUNS}; r++) {
       const t0 = performance.now();
       items = (await vlBench.decodePackCode(code)).items.length;
       times.push(performance.now() - t0);
     }
     return { times, items };`,
    code,
  );
  if (packTimes.error) throw new Error(packTimes.error);

  const s = stats(searchTimes);
  const b = stats(bareTimes);
  const d = stats(diffTimes.times);
  const p = stats(packTimes.times);
  console.log(`library and share in the real window, ${RUNS} runs`);
  console.log(
    `title search, ${BLOCKS} blocks, keystroke to frame: min ${ms(s.min)}, median ${ms(s.median)} over ${s.n} keys` +
      ` (target < ${TARGETS.search} ms; a bare input in the same window: min ${ms(b.min)}, median ${ms(b.median)};` +
      ` ratio ${(s.median / b.median).toFixed(1)})`,
  );
  console.log(
    `lineDiff 2,000 x 2,000 lines (${diffTimes.rows} rows): min ${ms(d.min)}, median ${ms(d.median)}` +
      ` (target < ${TARGETS.diff} ms; ratio ${(d.median / TARGETS.diff).toFixed(2)} of it)`,
  );
  console.log(
    `largest pack code, ${code.length} characters, ${packTimes.items} items: min ${ms(p.min)}, median ${ms(p.median)}` +
      ` (target < ${TARGETS.pack} ms; ratio ${(p.median / TARGETS.pack).toFixed(2)} of it)`,
  );
} finally {
  await app.stop();
  rmSync(home, {
    recursive: true,
    force: true,
    maxRetries: 10,
    retryDelay: 100,
  });
}
