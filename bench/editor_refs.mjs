// The cost of locked references in the editor: a 5,000-line prompt with 200 references and 50
// image anchors; one typed character (guard, anchor mapping, decorations, undo history) and one
// refresh of the statuses, each as the editor state computes it. Drawing the DOM is not included.
// The page's own modules are loaded through Vite's transform, as the page is built from them.
//
//   node bench/editor_refs.mjs [--runs 5] [--keys 2000] [--refreshes 200]
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";
import { createServer } from "vite";
import { textTablesAsText } from "../ui/build/textTables.ts";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const RUNS = arg("runs", 5);
const KEYS = arg("keys", 2000);
const REFRESHES = arg("refreshes", 200);
const LINES = 5000;
const REFS = 200;
const IMAGES = 50;
const KEY_TARGET_MS = 2;
const REFRESH_TARGET_MS = 8;

const root = fileURLToPath(new URL("..", import.meta.url));
const vite = await createServer({
  root,
  configFile: false,
  logLevel: "error",
  appType: "custom",
  // The page's text tables are imported as JSON text, as the page's build makes them.
  plugins: [textTablesAsText()],
  server: { middlewareMode: true, hmr: false, ws: false },
});

try {
  const { EditorState, history, useDocStore, anchorExtension, refreshAnchors } =
    await vite.ssrLoadModule("/bench/editor_refs_page.ts");

  // Every 25th line starts a reference of three lines (a fifth of them outdated), every 100th,
  // offset by 12, is image text with its picture.
  const lines = [];
  const anchors = [];
  const library = [];
  const pictures = {};
  for (let i = 0; i < LINES; i++)
    lines.push(`Line ${i} of the prompt, with some words to type between.`);
  const offsets = [];
  let at = 0;
  for (const l of lines) {
    offsets.push(at);
    at += l.length + 1;
  }
  for (let r = 0; r < REFS; r++) {
    const first = r * 25;
    const from = offsets[first];
    const to = offsets[first + 2] + lines[first + 2].length;
    const id = `b${r}`;
    const base = lines.slice(first, first + 3).join("\n");
    library.push({
      id,
      kind: "snippet",
      title: `Block ${r}`,
      content: base,
      version: r % 5 === 0 ? 2 : 1,
    });
    anchors.push({
      id: `r${r}`,
      from,
      to,
      ref: { kind: "block", srcId: id, title: `Block ${r}`, rev: "1", base },
    });
  }
  for (let m = 0; m < IMAGES; m++) {
    const n = m * 100 + 12;
    anchors.push({
      id: `i${m}`,
      from: offsets[n],
      to: offsets[n] + lines[n].length,
    });
    pictures[`i${m}`] = "data:image/png;base64,iVBORw0KGgo=";
  }
  const doc = lines.join("\n");
  const tab = { id: "bench", title: "Bench", content: doc, vars: {}, anchors };
  useDocStore.setState({
    tabs: [tab],
    activeId: tab.id,
    library,
    images: { bench: pictures },
  });

  // Plain lines (no anchor on them or next to them), spread over the text.
  const plain = [];
  for (let i = 0; i < LINES && plain.length < 512; i += 7)
    if (i % 25 > 3 && i % 25 < 24 && i % 100 !== 12) plain.push(i + 1);

  const make = (withAnchors) =>
    EditorState.create({
      doc,
      extensions: [
        history(),
        withAnchors ? anchorExtension("bench", anchors) : [],
      ],
    });

  const stats = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
    return { median: q(0.5), p99: q(0.99), min: s[0] };
  };

  function typing(withAnchors) {
    let state = make(withAnchors);
    const times = [];
    for (let k = 0; k < KEYS; k++) {
      const pos = state.doc.line(plain[k % plain.length]).from + 5;
      const t0 = performance.now();
      const tr = state.update({
        changes: { from: pos, insert: "x" },
        selection: { anchor: pos + 1 },
        userEvent: "input.type",
      });
      state = tr.state;
      times.push(performance.now() - t0);
      if (state.doc === tr.startState.doc)
        throw new Error(`the keystroke at ${pos} was refused`);
    }
    return stats(times);
  }

  function refreshing() {
    let state = make(true);
    const times = [];
    for (let k = 0; k < REFRESHES; k++) {
      const t0 = performance.now();
      state = state.update({ effects: refreshAnchors.of(null) }).state;
      times.push(performance.now() - t0);
    }
    return stats(times);
  }

  const fmt = (x) => x.toFixed(3).padStart(7);
  console.log(
    `editor_refs: ${LINES} lines, ${REFS} references, ${IMAGES} image anchors; ${KEYS} keys, ${REFRESHES} refreshes per run`,
  );
  console.log(
    "run   key median   key p99  bare key p99   refresh median  refresh p99   (ms)",
  );
  const all = { key: [], keyP99: [], bare: [], refresh: [], refreshP99: [] };
  for (let run = 1; run <= RUNS; run++) {
    const key = typing(true);
    const bare = typing(false);
    const refresh = refreshing();
    all.key.push(key.median);
    all.keyP99.push(key.p99);
    all.bare.push(bare.p99);
    all.refresh.push(refresh.median);
    all.refreshP99.push(refresh.p99);
    console.log(
      `${String(run).padStart(3)}   ${fmt(key.median)}   ${fmt(key.p99)}      ${fmt(bare.p99)}          ${fmt(refresh.median)}      ${fmt(refresh.p99)}`,
    );
  }
  const summary = (name, xs, target) => {
    const s = stats(xs);
    const tail = target
      ? `   target < ${target} ms, median/target ${(s.median / target).toFixed(2)}`
      : "";
    console.log(
      `${name.padEnd(22)} min ${fmt(s.min)}  median ${fmt(s.median)}${tail}`,
    );
  };
  console.log(`over ${RUNS} runs:`);
  summary("key median", all.key);
  summary("key p99", all.keyP99, KEY_TARGET_MS);
  summary("key p99 without anchors", all.bare);
  summary("refresh median", all.refresh);
  summary("refresh p99", all.refreshP99, REFRESH_TARGET_MS);
} finally {
  await vite.close();
}
