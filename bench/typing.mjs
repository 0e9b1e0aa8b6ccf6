// Typing in the real window: a prompt of 2,000 lines (sections of headings, paragraphs and lists) with 50
// locked references and a few variables,
// against a one-line prompt in the same window and run. Keys go through the X server (xdotool), as a
// keyboard's do, under a window manager that gives the window the focus.
//   key:    one key at a time, from the page's receipt of the key to the first task after the next
//           frame (the edit, the views that follow it, style, layout and paint);
//   burst:  91 keys typed at 10 ms a key, from the first key's receipt to the frame after the last,
//           per key;
//   settle: after the burst, until the result panel shows the whole filled text;
//   open:   from the click on the tab until its page draws frames at an even pace (the keys wait for that);
//   cpu:    the web process's processor time over the burst and its settling, per key (user and
//           system, at the kernel's 10 ms resolution), which a machine busy with other work skews less.
// Run under Xvfb with the test build:
//   xvfb-run -a -s "-screen 0 1400x900x24" env VELLICOR_BIN=build/src/vellicor node bench/typing.mjs [runs]
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import { dataDir, editorReady, launch, typeKeys, waitFor, windowManager } from "../tests/e2e/harness.mjs";

const runs = Number(process.argv[2] ?? 5);
const LINES = 2000;
const REFS = 50;
const TARGET_MS = 16;
const TYPED = "the quick brown fox jumps over the lazy dog while the prompt keeps growing line after line.";

function longPrompt() {
  const lines = [];
  // Sections of ten lines: a heading, a paragraph of three lines, a list of four points, blank lines.
  for (let i = 0; i < LINES; i++) {
    const at = i % 10;
    if (at === 0) lines.push(`## Section ${i / 10}`);
    else if (at === 4 || at === 9) lines.push("");
    else if (at > 4) lines.push(`- Point ${i} with a few *words* to weigh.`);
    else if (i % 100 === 52) lines.push(`Line ${i} asks about {{topic}} for {{audience}}.`);
    else lines.push(`Line ${i} of the prompt, with some words to read between.`);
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
    library.push({ id: `b${r}`, kind: "snippet", title: `Block ${r}`, content: base, version: r % 5 === 0 ? 2 : 1 });
    anchors.push({
      id: `r${r}`,
      from: offsets[first],
      to: offsets[first + 2] + lines[first + 2].length,
      ref: { kind: "block", srcId: `b${r}`, title: `Block ${r}`, rev: "1", base },
    });
  }
  return { content: lines.join("\n"), anchors, library };
}

const long = longPrompt();
const state = {
  tabs: [
    { id: "long", title: "Long", content: long.content, vars: { topic: "typing" }, anchors: long.anchors },
    { id: "short", title: "Short", content: "One line.", vars: {}, anchors: [] },
  ],
  activeId: "long",
  library: long.library,
  libFolders: [],
  nodes: [],
};

// The editor's view behind its content element (the component keeps it there).
const VIEW = `const editorView = () => { const c = document.querySelector(".cm-content"); return (c?.cmTile ?? c?.cmView)?.view; };`;

// Puts the cursor on a plain line (the middle of the text for the long prompt, the end for the short
// one) and counts, for each key the page receives, the time to the first task after the next frame.
const PREPARE = `${VIEW}
const view = editorView();
const line = view.state.doc.lines > 1 ? view.state.doc.line(1013) : view.state.doc.line(1);
view.dispatch({ selection: { anchor: line.to }, scrollIntoView: true });
view.focus();
window.__vlKeys = [];
window.__vlFrames = [];
if (!window.__vlTiming) {
  window.__vlTiming = true;
  window.addEventListener("keydown", () => {
    const t0 = performance.now();
    window.__vlKeys.push(t0);
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => window.__vlFrames.push([t0, performance.now()]);
      ch.port2.postMessage(0);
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

// Opens the tab and answers how long its page took to become quiet; the keys are timed after that.
async function prepare(tabId) {
  const clicked = Date.now();
  await driver.findElement(By.css(`[data-tab="${tabId}"]`)).click();
  await waitFor(`the ${tabId} prompt`, () =>
    driver.executeScript(`${VIEW} return editorView()?.state.doc.lines ${tabId === "long" ? ">=" : "<"} ${LINES}`),
  );
  await waitFor("the editor's focus", () => driver.executeScript(PREPARE), 10_000);
  await driver.executeScript(QUIET);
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
  const times = [];
  for (const ch of TYPED) {
    const before = await frames();
    typeKeys(ch === " " ? " " : ch, 0);
    const [t0, t1] = await waitFor(
      "the key's frame",
      () => driver.executeScript(`return window.__vlFrames.length > ${before} && window.__vlFrames[${before}]`),
      60_000,
    );
    times.push(t1 - t0);
  }
  return times;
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
        `const p = document.querySelector('[data-result=preview]'); return (!p || p.textContent.includes(arguments[0])) && performance.now()`,
        marker,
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
    `typing: ${LINES} lines with ${REFS} references against one line; ${TYPED.length} keys per run, ${runs} runs (ms)`,
  );
  console.log(
    "run   long open  key median  p99   burst/key  settle  cpu/key   short key median  p99   burst/key  cpu/key",
  );
  const all = {
    long: [],
    longP99: [],
    longBurst: [],
    longCpu: [],
    longOpen: [],
    short: [],
    shortP99: [],
    shortBurst: [],
    shortCpu: [],
  };
  for (let run = 1; run <= runs; run++) {
    const open = await prepare("long");
    const lk = await oneKeyAtATime();
    const lb = await burst(`zq${run}x`);
    await prepare("short");
    const sk = await oneKeyAtATime();
    const sb = await burst(`zs${run}x`);
    all.long.push(quantile(lk, 0.5));
    all.longP99.push(quantile(lk, 0.99));
    all.longBurst.push(lb.perKey);
    all.short.push(quantile(sk, 0.5));
    all.shortP99.push(quantile(sk, 0.99));
    all.shortBurst.push(sb.perKey);
    all.longCpu.push(lb.cpu);
    all.longOpen.push(open);
    all.shortCpu.push(sb.cpu);
    console.log(
      `${String(run).padStart(3)}   ${fmt(open)}  ${fmt(all.long.at(-1))}  ${fmt(all.longP99.at(-1))}  ${fmt(lb.perKey)}  ${fmt(lb.settle)}  ${fmt(lb.cpu)}    ${fmt(all.short.at(-1))}  ${fmt(all.shortP99.at(-1))}  ${fmt(sb.perKey)}  ${fmt(sb.cpu)}`,
    );
  }
  console.log(`over ${runs} runs:`);
  const line = (name, xs, limit) => {
    const tail = limit === undefined ? "" : `   target <= ${TARGET_MS} ms and <= the one-line tab's ${fmt(quantile(limit, 0.5))}`;
    console.log(`${name.padEnd(22)} min ${fmt(sorted(xs)[0])}  median ${fmt(quantile(xs, 0.5))}${tail}`);
  };
  line("long tab open", all.longOpen);
  line("long key median", all.long, all.short);
  line("long key p99", all.longP99, all.shortP99);
  line("long burst per key", all.longBurst, all.shortBurst);
  line("long burst cpu per key", all.longCpu, all.shortCpu);
  line("short key median", all.short);
  line("short key p99", all.shortP99);
  line("short burst per key", all.shortBurst);
  line("short burst cpu per key", all.shortCpu);
} finally {
  await app.stop();
  await stopWm();
  rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}
