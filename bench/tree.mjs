// Times dragging in the project tree of the real window over 2,000 nodes: each pointer move from the
// event to the new drop mark drawn (style and layout included), against the same event in the same
// window whose handler only moves a class between two rows. Run under Xvfb with the test build:
//   xvfb-run -a env VELLICOR_BIN=build/src/vellicor node bench/tree.mjs [runs] [moves]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { editorReady, launch, waitFor } from "../tests/e2e/harness.mjs";

const runs = Number(process.argv[2] ?? 5);
const moves = Number(process.argv[3] ?? 200);
const TARGET_MS = 2;

// 10 projects, each with 19 folders of 9 prompts and 9 prompts of its own: 2,000 nodes.
function largeState() {
  const nodes = [];
  const tabs = [];
  for (let p = 0; p < 10; p++) {
    nodes.push({
      id: `p${p}`,
      parentId: null,
      kind: "project",
      name: `Project ${p}`,
    });
    for (let f = 0; f < 19; f++) {
      nodes.push({
        id: `p${p}f${f}`,
        parentId: `p${p}`,
        kind: "folder",
        name: `Folder ${f}`,
      });
      for (let n = 0; n < 9; n++) {
        const id = `p${p}f${f}n${n}`;
        nodes.push({
          id,
          parentId: `p${p}f${f}`,
          kind: "prompt",
          name: "",
          tabId: `t-${id}`,
        });
        tabs.push({
          id: `t-${id}`,
          title: `Prompt ${n}`,
          content: "Text",
          vars: {},
          anchors: [],
          nodeId: id,
          open: false,
        });
      }
    }
    for (let n = 0; n < 9; n++) {
      const id = `p${p}n${n}`;
      nodes.push({
        id,
        parentId: `p${p}`,
        kind: "prompt",
        name: "",
        tabId: `t-${id}`,
      });
      tabs.push({
        id: `t-${id}`,
        title: `Loose ${n}`,
        content: "Text",
        vars: {},
        anchors: [],
        nodeId: id,
        open: false,
      });
    }
  }
  tabs.push({
    id: "loose",
    title: "Loose",
    content: "",
    vars: {},
    anchors: [],
  });
  return { tabs, activeId: "loose", library: [], libFolders: [], nodes };
}

const scratch = mkdtempSync(join(tmpdir(), "vl-bench-tree-"));
const home = join(scratch, "home");
mkdirSync(join(home, "data", "it.korvanta.vellicor"), { recursive: true });
const state = largeState();
writeFileSync(
  join(home, "data", "it.korvanta.vellicor", "state.json"),
  JSON.stringify({ state }),
);
const app = await launch({ home });
const { driver } = app;

// One run: press on a prompt row, pass the drag threshold, then move back and forth between the
// middle of a folder ("into") and the upper part of a prompt ("before"); each move ends when the
// mark is on its row and the layout is clean. Answers the mean time of a move.
const RUN = `
const [moves, bare, done] = arguments;
const row = (id) => document.querySelector('.tree-row[data-node="' + id + '"]');
const centre = (el, at = 0.5) => { const r = el.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height * at]; };
const ev = (type, [x, y]) => new PointerEvent(type, { bubbles: true, cancelable: true, isPrimary: true, pointerId: 1, button: 0, buttons: type === "pointerup" ? 0 : 1, clientX: x, clientY: y });
const marked = (el, cls) => new Promise((resolve) => {
  if (el.classList.contains(cls)) return resolve();
  const mo = new MutationObserver(() => { if (el.classList.contains(cls)) { mo.disconnect(); resolve(); } });
  mo.observe(el, { attributes: true, attributeFilter: ["class"] });
});
const dragged = row("p0f0n4"), folder = row("p0f1"), prompt = row("p0f0n1");
const targets = [[folder, "hint-into", centre(folder)], [prompt, "hint-before", centre(prompt, 0.3)]];
let handler = null;
if (bare) {
  // The floor: the same event, a listener that moves a class between the same two rows.
  let k = 0;
  handler = () => { const [on, cls] = targets[k++ % 2]; for (const [el, c] of targets) el.classList.remove(c); on.classList.add(cls); };
  document.addEventListener("pointermove", handler);
}
const start = centre(dragged);
if (!bare) {
  dragged.dispatchEvent(ev("pointerdown", start));
  document.dispatchEvent(ev("pointermove", [start[0], start[1] - 10]));
  await new Promise((r) => setTimeout(r, 50));
}
// The page's clock counts whole milliseconds: time all moves together.
const t0 = performance.now();
for (let i = 0; i < moves; i++) {
  const [el, cls, at] = targets[i % 2];
  document.dispatchEvent(ev("pointermove", at));
  await marked(el, cls);
  void el.getBoundingClientRect();
}
const perMove = (performance.now() - t0) / moves;
if (handler) document.removeEventListener("pointermove", handler);
for (const [el, c] of targets) if (bare) el.classList.remove(c);
if (!bare) {
  document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", code: "Escape", bubbles: true }));
  document.dispatchEvent(ev("pointerup", start));
}
await new Promise((r) => setTimeout(r, 100));
done(perMove);
`;

const stats = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)] };
};
const fmt = (x) => x.toFixed(3).padStart(7);

try {
  await driver.executeScript(
    `localStorage.setItem("vl.sideMode", "tree"); localStorage.setItem("vl.sideOpen", "1")`,
  );
  await driver.navigate().refresh();
  await editorReady(driver);
  // The tree draws the rows in view; the moves use three rows near its top.
  await waitFor(
    "the tree",
    () =>
      driver.executeScript(
        `return ["p0f0n4", "p0f1", "p0f0n1"].every((id) => document.querySelector('.tree-row[data-node="' + id + '"]'))`,
      ),
    20_000,
  );
  await driver.manage().setTimeouts({ script: 120_000 });
  console.log(
    `tree drag: ${state.nodes.length} nodes, ${moves} pointer moves per run, ${runs} runs`,
  );
  console.log("run   drag move   bare class move   (ms per move)");
  const drags = [];
  const bares = [];
  for (let run = 1; run <= runs; run++) {
    bares.push(await driver.executeAsyncScript(RUN, moves, true));
    drags.push(await driver.executeAsyncScript(RUN, moves, false));
    console.log(
      `${String(run).padStart(3)}   ${fmt(drags.at(-1))}     ${fmt(bares.at(-1))}`,
    );
  }
  const d = stats(drags);
  const b = stats(bares);
  console.log(`over ${runs} runs:`);
  console.log(
    `drag move        min ${fmt(d.min)}  median ${fmt(d.median)}   target < ${TARGET_MS} ms, median/target ${(d.median / TARGET_MS).toFixed(2)}`,
  );
  console.log(
    `bare class move  min ${fmt(b.min)}  median ${fmt(b.median)}   drag/bare ${(d.median / b.median).toFixed(2)}`,
  );
} finally {
  await app.stop();
  rmSync(scratch, {
    recursive: true,
    force: true,
    maxRetries: 10,
    retryDelay: 100,
  });
}
