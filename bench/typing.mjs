// Typing in the real window: a prompt of 2,000 lines (sections of headings, paragraphs and lists) with 50
// locked references and a few variables, typed into at the end of its first line, in its middle and at its
// very end, against its first 120 lines (a screenful, with its references) and a one-line prompt, in the
// same window and run: a key should cost the long prompt, wherever the cursor is, no more than a frame and
// 1.5 times the one-line prompt. A last row types at the end of the long prompt with {{topic}} on every
// line ("vars"), where the variables' marks and the filled result follow each key. Keys go through the X
// server (xdotool), as a keyboard's do, under a window manager that gives the window the focus.
//   key:    one key at a time, from the page's receipt of the key to the first task after the next
//           frame (the edit, the views that follow it, style, layout and paint), as the page counts it;
//   mean:   the same keys' mean with the fastest and slowest tenth left out. The page's clock
//           (performance.now()) counts whole milliseconds here, so a median is a whole number; keys
//           come at no fixed phase of that clock, so a mean over many of them is finer than a millisecond;
//   update: of that, the mean time of the editor's update for the key's edit (the new state with its
//           parse, the view's update of its plugins and DOM, the listeners and the store);
//   state:  of that, making the new state (the Markdown parse and the editor's other fields);
//   before: the mean time from the key's receipt to the start of the editor's update for it (the key's
//           handlers and WebKit's own edit of the text, which the editor then reads);
//   after:  from the end of that update to the start of the frame after it (the page's other tasks, the wait
//           for the frame);
//   measure: of that frame, the editor's measure (the layout it reads and what it writes after it);
//   draw:   the rest of the frame, from the measure's end to the first task after it (WebKit's style,
//           layout and paint);
//   burst:  91 keys typed at 10 ms a key, from the first key's receipt to the frame after the last,
//           per key (burst/k);
//   settle: after the burst, until the result panel has taken in the whole filled text (its count of
//           characters);
//   open:   from the click on the tab until its page draws frames at an even pace (the keys wait for that);
//   cpu:    the web process's processor time over the burst and its settling, per key (user and
//           system, at the kernel's 10 ms resolution), which a machine busy with other work skews less.
// Run under Xvfb with the test build:
//   xvfb-run -a -s "-screen 0 1400x900x24" env VELLICOR_BIN=build/src/vellicor node bench/typing.mjs [runs]
//     [--warm=N] [--settle=MS] [--order=top,middle,...] [--keys=webdriver]
// --keys=webdriver sends the one-at-a-time keys through the window's automation instead of the X server;
// --warm types N keys and as many backspaces into each row's tab before its timed keys (default none);
// --settle=MS waits that long after opening each row's tab, before the warm-up keys (default none): for
// about ten seconds after a tab opens, WebKit's drawing of each key's frame costs the long prompt 1.5-3 ms
// more, so the first row after a switch of tabs (top, screen and short in the default order) pays it and
// the rows that follow in the same tab do not;
// --order gives the rows' order in a run (default top, middle, end, screen, short, vars).
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import { FRAME_PROBE } from "./frame_probe.mjs";
import { dataDir, editorReady, launch, typeKeys, waitFor, windowManager } from "../tests/e2e/harness.mjs";

const args = process.argv.slice(2);
const option = (name) => args.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3);
const runs = Number(args.find((a) => !a.startsWith("--")) ?? 5);
const WARM = Number(option("warm") ?? 0);
const SETTLE_MS = Number(option("settle") ?? 0);
const WEBDRIVER_KEYS = option("keys") === "webdriver";
const LINES = 2000;
const REFS = 50;
const TARGET_MS = 16;
const SHORT_FACTOR = 1.5;
const TYPED = "the quick brown fox jumps over the lazy dog while the prompt keeps growing line after line.";

/** The long prompt; with `everyLine`, a variable on each of its lines. */
function longPrompt(everyLine = false) {
  const lines = [];
  // Sections of ten lines: a heading, a paragraph of three lines, a list of four points, blank lines.
  for (let i = 0; i < LINES; i++) {
    const at = i % 10;
    if (at === 0) lines.push(`## Section ${i / 10}`);
    else if (at === 4 || at === 9) lines.push("");
    else if (at > 4) lines.push(`- Point ${i} with a few *words* to weigh.`);
    else if (i % 100 === 52) lines.push(`Line ${i} asks about {{topic}} for {{audience}}.`);
    else lines.push(`Line ${i} of the prompt, with some words to read between.`);
    if (everyLine && !lines[i].includes("{{topic}}")) lines[i] += " On {{topic}}.";
  }
  const offsets = [];
  let at = 0;
  for (const l of lines) {
    offsets.push(at);
    at += l.length + 1;
  }
  const anchors = [];
  const library = [];
  // Every 40th line starts a reference to a block (a paragraph's three lines); every fifth block has moved on.
  for (let r = 0; r < REFS; r++) {
    const first = r * 40 + 1;
    const base = lines.slice(first, first + 3).join("\n");
    const id = `${everyLine ? "v" : ""}b${r}`;
    const title = `${everyLine ? "Variable block" : "Block"} ${r}`;
    library.push({ id, kind: "snippet", title, content: base, version: r % 5 === 0 ? 2 : 1 });
    anchors.push({
      id: `${everyLine ? "v" : ""}r${r}`,
      from: offsets[first],
      to: offsets[first + 2] + lines[first + 2].length,
      ref: { kind: "block", srcId: id, title, rev: "1", base },
    });
  }
  return { content: lines.join("\n"), anchors, library };
}

const long = longPrompt();
const full = longPrompt(true);
const SCREEN_LINES = 120;
const screen = long.content.split("\n").slice(0, SCREEN_LINES).join("\n");
// The rows: the prompt typed into (its tab) and the line the cursor goes to; the long prompt three times,
// at the end of its first line (a heading, above the first reference), in its middle and at its very end.
const ROWS = [
  { name: "top", id: "long", lines: LINES, at: 1 },
  { name: "middle", id: "long", lines: LINES, at: 1013 },
  { name: "end", id: "long", lines: LINES, at: LINES },
  { name: "screen", id: "screen", lines: SCREEN_LINES, at: 63 },
  { name: "short", id: "short", lines: 1, at: 1 },
  // The long prompt with {{topic}} on every line, typed into at its end.
  { name: "vars", id: "vars", lines: LINES, at: LINES },
];
const PROMPTS = (option("order")?.split(",") ?? ROWS.map((r) => r.name)).map((name) => {
  const row = ROWS.find((r) => r.name === name);
  if (!row) throw new Error(`no row ${name}`);
  return row;
});
const state = {
  tabs: [
    { id: "long", title: "Long", content: long.content, vars: { topic: "typing" }, anchors: long.anchors },
    {
      id: "screen",
      title: "Screen",
      content: screen,
      vars: { topic: "typing" },
      anchors: long.anchors.filter((a) => a.to <= screen.length),
    },
    { id: "short", title: "Short", content: "One line.", vars: {}, anchors: [] },
    { id: "vars", title: "Vars", content: full.content, vars: { topic: "typing" }, anchors: full.anchors },
  ],
  activeId: "long",
  library: [...long.library, ...full.library],
  libFolders: [],
  nodes: [],
};

// The editor's view behind its content element (the component keeps it there).
const VIEW = `const editorView = () => { const c = document.querySelector(".cm-content"); return (c?.cmTile ?? c?.cmView)?.view; };`;

// Puts the cursor at the end of the given line (the middle or the end of the text for the long prompt) and
// counts, for each key the page receives, the time to the first task after the next frame.
const PREPARE = `${VIEW}${FRAME_PROBE}
const view = editorView();
const line = view.state.doc.line(arguments[0]);
view.dispatch({ selection: { anchor: line.to }, scrollIntoView: true });
view.focus();
window.__vlKeys = [];
window.__vlFrames = [];
window.__vlUpdates = [];
window.__vlStates = [];
window.__vlPhases = [];
window.__vlSpans = [];
if (!view.__vlTimed) {
  // The view's own update, for the transactions that change the text.
  view.__vlTimed = true;
  const update = view.update;
  view.update = function (trs) {
    if (!trs.some((tr) => tr.docChanged)) return update.call(this, trs);
    const t0 = performance.now();
    try {
      for (const tr of trs) void tr.state;
      window.__vlStates.push(performance.now() - t0);
      return update.call(this, trs);
    } finally {
      const t1 = performance.now();
      window.__vlUpdates.push(t1 - t0);
      window.__vlSpans.push([t0, t1]);
    }
  };
}
if (!window.__vlTiming) {
  window.__vlTiming = true;
  window.addEventListener("keydown", () => {
    const t0 = performance.now();
    window.__vlKeys.push(t0);
    afterFrame(t0, (start, end) => window.__vlFrames.push([start, end]));
    // The frame's start, and the end of the editor's measure in it (a read-and-write request joins the
    // one the key's update asked for, and writes after it).
    requestAnimationFrame(() => {
      const frame = performance.now();
      editorView().requestMeasure({
        read() {},
        write() { window.__vlPhases.push([t0, frame, performance.now()]); },
      });
    });
  }, true);
}
return document.hasFocus();`;

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const quantile = (xs, q) => {
  const s = sorted(xs);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const fmt = (x) => x.toFixed(2).padStart(7);
// The mean without the fastest and slowest tenth.
const trimmedMean = (xs) => {
  const s = sorted(xs);
  const cut = Math.floor(s.length / 10);
  const kept = s.slice(cut, s.length - cut);
  return kept.reduce((a, b) => a + b, 0) / kept.length;
};

const scratch = mkdtempSync(join(tmpdir(), "vl-bench-typing-"));
const home = join(scratch, "home");
mkdirSync(dataDir(home), { recursive: true });
writeFileSync(join(dataDir(home), "state.json"), JSON.stringify({ state }));
writeFileSync(join(dataDir(home), "images.json"), JSON.stringify({ state: {} }));
const stopWm = await windowManager();
const app = await launch({ home });
const { driver } = app;

// Resolves once the page draws frames at an even pace again (the work that opening a tab leaves for
// later, as the parse of the text beyond the view, is done), at most after the limit; answers the wait.
const QUIET = `const started = performance.now();
return new Promise((done) => {
  let last = performance.now(), even = 0;
  const frame = () => {
    const now = performance.now();
    even = now - last < 50 ? even + 1 : 0;
    last = now;
    if (even >= 30 || now - started > 15000) done(now - started);
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
});`;

// The result panel's count of characters (the second of its figures, after the tokens): the panel draws
// only the part of the result in its view, so the count, not the text, tells that the whole result has
// followed the keys.
const RESULT_CHARS = `const resultChars = () => {
  const figures = document.querySelector(".stats")?.textContent ?? "";
  const numbers = figures.match(/\\d[\\d.,]*\\d|\\d/g) ?? [];
  return numbers.length > 1 ? Number(numbers[1].replace(/\\D/g, "")) : NaN;
};`;

// Opens the tab and answers how long its page took to become quiet; the keys are timed after that.
async function prepare({ id, lines, at }) {
  const clicked = Date.now();
  await driver.findElement(By.css(`[data-tab="${id}"]`)).click();
  await waitFor(`the ${id} prompt`, () =>
    driver.executeScript(`${VIEW} return editorView()?.state.doc.lines === ${lines}`),
  );
  await waitFor("the editor's focus", () => driver.executeScript(PREPARE, at), 10_000);
  await driver.executeScript(QUIET);
  if (SETTLE_MS > 0) {
    await new Promise((done) => setTimeout(done, SETTLE_MS));
    await driver.executeScript(QUIET);
  }
  if (WARM > 0) {
    const length = await driver.executeScript(`${VIEW} return editorView().state.doc.length`);
    typeKeys("w".repeat(WARM), 10);
    execFileSync("xdotool", ["key", "--delay", "10", ...Array(WARM).fill("BackSpace")]);
    await waitFor("the warm-up keys undone", () =>
      driver.executeScript(`${VIEW} return editorView().state.doc.length === ${length}`),
    );
    await driver.executeScript(QUIET);
  }
  // The result panel has caught up with the tab by now: what filling the variables adds to the text's
  // length, which the typed keys (no variables among them) leave as it is.
  await driver.executeScript(`${VIEW}${RESULT_CHARS} window.__vlFill = resultChars() - editorView().state.doc.length;`);
  return Date.now() - clicked;
}

// The processor time (ms) of the page's web process: the program's child of that name below this one.
function webProcessCpuMs() {
  const procs = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    let stat;
    try {
      stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    } catch {
      continue; // gone meanwhile
    }
    const close = stat.lastIndexOf(")");
    const fields = stat.slice(close + 2).split(" ");
    procs.push({
      pid: Number(pid),
      name: stat.slice(stat.indexOf("(") + 1, close),
      ppid: Number(fields[1]),
      ms: ((Number(fields[11]) + Number(fields[12])) * 1000) / 100,
    });
  }
  const mine = new Set([process.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of procs) {
      if (mine.has(p.pid) || !mine.has(p.ppid)) continue;
      mine.add(p.pid);
      grew = true;
    }
  }
  const web = procs.filter((p) => mine.has(p.pid) && p.name.startsWith("WebKitWebProces"));
  if (web.length !== 1) throw new Error(`expected one web process below this one, found ${web.length}`);
  return web[0].ms;
}

const frames = () => driver.executeScript("return window.__vlFrames.length");

async function oneKeyAtATime() {
  await driver.executeScript(
    "window.__vlUpdates = []; window.__vlStates = []; window.__vlPhases = []; window.__vlSpans = [];",
  );
  const times = [];
  for (const ch of TYPED) {
    const before = await frames();
    if (WEBDRIVER_KEYS) await driver.actions().sendKeys(ch).perform();
    else typeKeys(ch === " " ? " " : ch, 0);
    const [t0, t1] = await waitFor(
      "the key's frame",
      () => driver.executeScript(`return window.__vlFrames.length > ${before} && window.__vlFrames[${before}]`),
      60_000,
    );
    times.push(t1 - t0);
  }
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);
  const [updates, states, phases, frameList, spans] = await driver.executeScript(
    "return [window.__vlUpdates, window.__vlStates, window.__vlPhases, window.__vlFrames, window.__vlSpans]",
  );
  // Each key's phases with its frame's end and its update: before the update, after it to the frame, the
  // editor's measure in the frame, the rest of the frame.
  const ends = new Map(frameList.map(([t0, end]) => [t0, end]));
  const split = [];
  for (const [t0, frame, measured] of phases) {
    const span = spans.find(([u0, u1]) => u0 >= t0 && u1 <= frame);
    if (ends.has(t0) && span)
      split.push([span[0] - t0, frame - span[1], measured - frame, ends.get(t0) - measured]);
  }
  const phase = (i) => trimmedMean(split.map((p) => p[i]));
  return {
    times,
    update: mean(updates),
    state: mean(states),
    before: phase(0),
    after: phase(1),
    measure: phase(2),
    draw: phase(3),
  };
}

async function burst(marker) {
  await driver.executeScript("window.__vlKeys = []; window.__vlFrames = [];");
  const cpu0 = webProcessCpuMs();
  typeKeys(TYPED.slice(0, -marker.length) + marker, 10);
  const [first, last] = await waitFor(
    "the burst's last frame",
    () =>
      driver.executeScript(
        `const f = window.__vlFrames; return f.length >= ${TYPED.length} && [window.__vlKeys[0], f[f.length - 1][1]]`,
      ),
    120_000,
  );
  const settled = await waitFor(
    "the result panel",
    () =>
      driver.executeScript(
        `${VIEW}${RESULT_CHARS} return resultChars() === editorView().state.doc.length + window.__vlFill && performance.now()`,
      ),
    120_000,
  );
  const cpu = (webProcessCpuMs() - cpu0) / TYPED.length;
  return { perKey: (last - first) / TYPED.length, settle: settled - last, cpu };
}

try {
  await editorReady(driver);
  await driver.manage().setTimeouts({ script: 120_000 });
  console.log(
    `typing: ${LINES} lines with ${REFS} references, its first ${SCREEN_LINES} lines, one line; ` +
      `${TYPED.length} keys per run, ${runs} runs (ms)`,
  );
  const columns = [
    "open", "key med", "mean", "update", "state", "before", "after", "measure", "draw", "p99", "burst/k", "settle",
    "cpu/key",
  ];
  const head = columns.map((c) => c.padStart(7)).join(" ");
  console.log(`run ${PROMPTS.map((p) => `| ${p.name.padEnd(6)} ${head}`).join(" ")}`);
  const figures = [
    "open", "key median", "key mean", "key update", "key state", "key before update", "key after update",
    "key measure", "key draw", "key p99", "burst per key", "burst cpu per key",
  ];
  const all = Object.fromEntries(
    PROMPTS.map((p) => [p.name, Object.fromEntries(figures.map((f) => [f, []]))]),
  );
  for (let run = 1; run <= runs; run++) {
    const cells = [];
    for (const prompt of PROMPTS) {
      const open = await prepare(prompt);
      const { times: keys, update, state: stateMs, before, after, measure, draw } = await oneKeyAtATime();
      const b = await burst(`z${prompt.name[0]}${run}x`);
      const got = {
        open,
        "key median": quantile(keys, 0.5),
        "key mean": trimmedMean(keys),
        "key update": update,
        "key state": stateMs,
        "key before update": before,
        "key after update": after,
        "key measure": measure,
        "key draw": draw,
        "key p99": quantile(keys, 0.99),
        "burst per key": b.perKey,
        "burst cpu per key": b.cpu,
      };
      for (const f of figures) all[prompt.name][f].push(got[f]);
      const row = [
        open, got["key median"], got["key mean"], update, stateMs, before, after, measure, draw, got["key p99"],
        b.perKey, b.settle, b.cpu,
      ];
      cells.push(`| ${"".padEnd(6)} ${row.map(fmt).join(" ")}`);
    }
    console.log(`${String(run).padStart(3)} ${cells.join(" ")}`);
  }
  console.log(
    `over ${runs} runs: min and median; target for the long prompt, at its top, in its middle and at its end: ` +
      `<= ${TARGET_MS} ms a key, and no more than ${SHORT_FACTOR}x the one-line prompt`,
  );
  for (const prompt of PROMPTS)
    for (const f of figures) {
      const xs = all[prompt.name][f];
      console.log(`${`${prompt.name} ${f}`.padEnd(26)} min ${fmt(sorted(xs)[0])}  median ${fmt(quantile(xs, 0.5))}`);
    }
  // Each prompt's key against the one-line prompt's, the figure the 1.5 times is held to: the medians of
  // the runs' key medians, and beside them those of the finer means.
  if (all.short["key median"].length > 0) {
    const ratio = (name, f) => quantile(all[name][f], 0.5) / quantile(all.short[f], 0.5);
    for (const prompt of PROMPTS.filter((p) => p.id !== "short")) {
      const key = quantile(all[prompt.name]["key median"], 0.5);
      const within = key <= TARGET_MS && ratio(prompt.name, "key median") <= SHORT_FACTOR ? "within" : "over";
      console.log(
        `${`${prompt.name} key / short`.padEnd(26)} ${ratio(prompt.name, "key median").toFixed(2).padStart(7)}x  ` +
          `${within}  (means: ${ratio(prompt.name, "key mean").toFixed(2)}x)`,
      );
    }
  }
} finally {
  await app.stop();
  await stopWm();
  rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}
