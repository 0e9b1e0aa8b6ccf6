// Large files in the real window: how long an import, an opened file or a big store takes, and the
// longest the page's main thread left a frame undrawn meanwhile (the window answers within a frame
// while that stays near 16 ms).
//   xvfb-run -a env VELLICOR_BIN=build/src/vellicor node bench/big_files.mjs [--runs N] [--case NAME]
//     [--mib M] [--blocks B]
// Cases: project-line (a .vlproj of one line), project-lines (80-character lines in one paragraph),
// project-paras (80-character paragraphs), md-line (Ctrl+O of a one-line .md), share-end (a .vlshare of
// one line, the code at its end), share-lines (a .vlshare of short lines and no code), store (a
// state.json of B blocks of 400 characters: the start, then a save), restart-line and restart-paras (a
// start with the project's prompt of one line or of paragraphs in the store, active: only their start
// counts); project-paras-closed is project-paras with the result panel closed.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  dataDir,
  dialogSeam,
  editorReady,
  element,
  launch,
  storedState,
  waitFor,
} from "../tests/e2e/harness.mjs";
import { oneProjectFile, pressOpen } from "../tests/e2e/projectFiles.mjs";
import { codeOf } from "../tests/e2e/shareCodes.mjs";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const RUNS = Math.max(1, Number(arg("runs", 5)));
const CASES = arg("case", "all");
const MIB = 1024 * 1024;
// The largest each entry takes: a project 32 MiB, a prompt 4 MiB, an import file 1 MiB.
const mib = (fallback) => Number(arg("mib", fallback)) * MIB;
const BLOCKS = Number(arg("blocks", 100_000));
const LONG_WAIT = 15 * 60_000;

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `min ${s[0].toFixed(0)} ms, median ${s[Math.floor(s.length / 2)].toFixed(0)} ms`;
};

// The longest gap between two frames since the probe started, read once the work is done; with
// BIG_TRACE set, every gap over 50 ms is printed as [start, length].
const PROBE = `
  const g = (window.__vlGap = { max: 0, last: performance.now(), on: true, log: [] });
  const t00 = performance.now();
  const tick = () => {
    const now = performance.now();
    if (now - g.last > 50)
      g.log.push([Math.round(g.last - t00), Math.round(now - g.last)]);
    g.max = Math.max(g.max, now - g.last);
    g.last = now;
    if (g.on) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;
const gapOf = async (driver) => {
  const g = await driver.executeScript(
    "window.__vlGap.on = false; return window.__vlGap",
  );
  if (process.env.BIG_TRACE) console.log(JSON.stringify(g.log));
  return g.max;
};

const blockOf = (i, content) => ({
  id: `b${i}`,
  kind: "snippet",
  title: `Block ${i}`,
  content,
  version: 1,
});

function stateFile(library, tabs) {
  return JSON.stringify({
    state: {
      tabs: tabs ?? [
        { id: "t1", title: "Bench", content: "", vars: {}, anchors: [] },
      ],
      activeId: "t1",
      library,
      libFolders: [],
      nodes: [],
    },
  });
}

/** A project file of `bytes` bytes whose prompt is lines of `lineLength` characters ending in `eol`. */
function projectFile(bytes, lineLength, eol = "\n") {
  const room = bytes - oneProjectFile("").length;
  // In the file each line end takes two bytes ("\n"), each letter one.
  const lineBytes = lineLength - eol.length + 2 * eol.length;
  if (lineLength >= room) return oneProjectFile("a".repeat(room));
  const lines = Math.floor(room / lineBytes);
  const line = "a".repeat(lineLength - eol.length) + eol;
  const content = line.repeat(lines) + "a".repeat(room - lines * lineBytes);
  return oneProjectFile(content);
}

/** One run of a case in a fresh window: { ms, gap } from the trigger until `done` holds. */
async function timed({ files = {}, state, trigger, done, setup }) {
  const home = mkdtempSync(join(tmpdir(), "vl-bench-big-"));
  mkdirSync(dataDir(home), { recursive: true });
  if (state) writeFileSync(join(dataDir(home), "state.json"), state);
  for (const [name, text] of Object.entries(files))
    writeFileSync(join(home, name), text);
  const dialogs = dialogSeam(home);
  const app = await launch({ home, env: dialogs.env });
  const { driver } = app;
  try {
    await driver.manage().setTimeouts({ script: LONG_WAIT });
    const t0 = Date.now();
    // The editor, or the notice that the documents could not be loaded.
    const shown = await waitFor(
      "the editor",
      () =>
        driver.executeScript(
          `return document.querySelector('[data-load-error]') ? "error" :
             !!document.querySelector('.editor .cm-content')`,
        ),
      LONG_WAIT,
    );
    if (shown === "error")
      throw new Error(`the store did not load (${Date.now() - t0} ms)`);
    await editorReady(driver);
    const start = Date.now() - t0;
    if (setup) await setup({ driver, home, dialogs });
    await driver.executeScript(PROBE);
    const t1 = Date.now();
    await trigger({ driver, home, dialogs });
    await waitFor("the result", () => done({ driver, home }), LONG_WAIT);
    const ms = Date.now() - t1;
    return { ms, gap: await gapOf(driver), start };
  } finally {
    await app.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

const ctrlO = async ({ driver, home, dialogs }, name) => {
  dialogs.answer({ dialog: "open", answer: [join(home, name)] });
  await pressOpen(driver);
};
const shareFile = async ({ driver, home, dialogs }, name) => {
  dialogs.answer({ dialog: "open", answer: join(home, name) });
  await (await element(driver, ".lib-import")).click();
  await (
    await element(driver, "[data-dialog=import] [data-action=open-file]")
  ).click();
};
const importOutcome = (driver) =>
  driver.executeScript(
    `const d = document.querySelector('[data-dialog=import]');
     return d?.querySelector('[data-preview]')?.dataset.preview ??
       d?.querySelector('[data-problem]')?.dataset.problem ?? null`,
  );
const tabTitled = (title) => (home) =>
  storedState(home)?.tabs?.some((t) => t.title === title);

const block = {
  v: 1,
  kind: "snippet",
  id: "big-share-01",
  title: "Shared",
  content: "shared text",
  version: 1,
};

/** The result panel closed, as the user leaves it, for the cases that measure without it. */
async function closePanel({ driver }) {
  await driver.executeScript(`localStorage.setItem("vl.panelOpen", "0")`);
  await driver.navigate().refresh();
  await editorReady(driver);
}

/** A start with the project file's prompt in the store as the active tab: only the start counts. */
function restart(file) {
  const doc = JSON.parse(file).docs[0];
  return {
    state: stateFile([], [{ ...doc, id: "t1" }]),
    trigger: async () => {},
    done: () => true,
  };
}

const cases = {
  "project-line": () => ({
    files: { "big.vlproj": projectFile(mib(32) - 1, Infinity) },
    trigger: (c) => ctrlO(c, "big.vlproj"),
    done: ({ home }) => tabTitled("Big")(home),
  }),
  "project-lines": () => ({
    files: { "big.vlproj": projectFile(mib(32) - 1, 80, "\n") },
    trigger: (c) => ctrlO(c, "big.vlproj"),
    done: ({ home }) => tabTitled("Big")(home),
  }),
  "project-paras": () => ({
    files: { "big.vlproj": projectFile(mib(32) - 1, 80, "\n\n") },
    trigger: (c) => ctrlO(c, "big.vlproj"),
    done: ({ home }) => tabTitled("Big")(home),
  }),
  // As project-paras, with the result panel closed: the import's own share.
  "project-paras-closed": () => ({
    files: { "big.vlproj": projectFile(mib(32) - 1, 80, "\n\n") },
    setup: closePanel,
    trigger: (c) => ctrlO(c, "big.vlproj"),
    done: ({ home }) => tabTitled("Big")(home),
  }),
  "restart-line": () => restart(projectFile(mib(32) - 1, Infinity)),
  "restart-paras": () => restart(projectFile(mib(32) - 1, 80, "\n\n")),
  "md-line": () => ({
    files: { "big.md": "a".repeat(mib(4) - 1) },
    trigger: (c) => ctrlO(c, "big.md"),
    done: ({ home }) => tabTitled("big")(home),
  }),
  "share-end": async () => {
    const code = await codeOf("VLS1.", block);
    return {
      files: {
        "big.vlshare": "a".repeat(mib(1) - code.length - 2) + " " + code,
      },
      trigger: (c) => shareFile(c, "big.vlshare"),
      done: async ({ driver }) => (await importOutcome(driver)) === "block",
    };
  },
  "share-lines": () => ({
    files: { "big.vlshare": "a\n".repeat(mib(1) / 2) },
    trigger: (c) => shareFile(c, "big.vlshare"),
    done: async ({ driver }) => (await importOutcome(driver)) === "noCode",
  }),
  store: () => {
    const content = "x".repeat(400);
    const library = Array.from({ length: BLOCKS }, (_, i) =>
      blockOf(i, content),
    );
    return {
      state: stateFile(library),
      // A change saves the whole store: the gap is the save's.
      trigger: async ({ driver }) => {
        await (await element(driver, ".editor .cm-content")).click();
        await driver.actions().sendKeys("z").perform();
      },
      done: ({ home }) =>
        storedState(home)?.tabs?.some((t) => t.content === "z"),
    };
  },
};

const chosen = CASES === "all" ? Object.keys(cases) : CASES.split(",");
for (const name of chosen) {
  const made = await cases[name]();
  const runs = [];
  for (let r = 0; r < RUNS; r++) runs.push(await timed(made));
  console.log(
    `${name}: done ${stats(runs.map((r) => r.ms))}; longest frame gap ${stats(runs.map((r) => r.gap))}; start ${stats(runs.map((r) => r.start))}`,
  );
}
