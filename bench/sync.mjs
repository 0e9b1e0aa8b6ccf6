// Times sync cycles in the real window on a large store: a full cycle (read, decrypt, merge, apply,
// write) and a cycle where nothing changed. Run under Xvfb with the test build:
//   xvfb-run -a env VELLICOR_BIN=build/src/vellicor node bench/sync.mjs [runs]
import { spawn } from "node:child_process";
import { createCipheriv, createDecipheriv, hkdfSync, randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { gunzipSync, gzipSync } from "node:zlib";
import { element, launch, pageReady, waitFor } from "../tests/e2e/harness.mjs";

const runs = Number(process.argv[2] ?? 5);
const scratch = mkdtempSync(join(tmpdir(), "vl-bench-sync-"));
const folder = join(scratch, "cloud");
const file = join(folder, "vellicor.vlsync");
mkdirSync(folder);

function largeState() {
  const text = (n, i) => `Line ${i} of a prompt with {{name}} and some words to fill it. `.repeat(n);
  const library = Array.from({ length: 2000 }, (_, i) => ({
    id: `lib-${i}`,
    kind: i % 5 ? "snippet" : "template",
    title: `Block ${i}`,
    content: text(12, i),
    version: 3,
    history: [1, 2].map((v) => ({ v, title: `Block ${i}`, content: text(8, v), at: 1_700_000_000_000 + v })),
  }));
  const nodes = [];
  for (let p = 0; p < 10; p++) {
    nodes.push({ id: `p${p}`, parentId: null, kind: "project", name: `Project ${p}` });
    for (let f = 0; f < 29; f++) nodes.push({ id: `p${p}f${f}`, parentId: `p${p}`, kind: "folder", name: `Folder ${f}` });
  }
  const tabs = Array.from({ length: 500 }, (_, i) => {
    nodes.push({ id: `n${i}`, parentId: `p${i % 10}f${i % 29}`, kind: "prompt", name: "", tabId: `t${i}` });
    return { id: `t${i}`, title: `Prompt ${i}`, content: text(14, i), vars: { name: "x" }, anchors: [], nodeId: `n${i}`, open: false };
  });
  tabs.push({ id: "loose", title: "Loose", content: "", vars: {}, anchors: [] });
  return { tabs, activeId: "loose", library, libFolders: [], nodes };
}

const aesKey = (key, salt) => Buffer.from(hkdfSync("sha256", Buffer.from(key), salt, Buffer.from("vellicor-sync-v1"), 32));
function open(key, text) {
  const f = JSON.parse(text);
  const data = Buffer.from(f.data, "base64");
  const d = createDecipheriv("aes-256-gcm", aesKey(key, Buffer.from(f.salt, "base64")), Buffer.from(f.iv, "base64"));
  d.setAuthTag(data.subarray(-16));
  return JSON.parse(gunzipSync(Buffer.concat([d.update(data.subarray(0, -16)), d.final()])).toString());
}
function seal(key, state) {
  const salt = randomBytes(16);
  const iv = randomBytes(12);
  const c = createCipheriv("aes-256-gcm", aesKey(key, salt), iv);
  const data = Buffer.concat([c.update(gzipSync(JSON.stringify(state))), c.final(), c.getAuthTag()]);
  return JSON.stringify({ format: "vellicor-sync", v: 1, salt: salt.toString("base64"), iv: iv.toString("base64"), data: data.toString("base64") });
}

async function secretService() {
  const proc = spawn("sh", [resolve("scripts/with-secret-service.sh"), "sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec sleep 3600'], {
    detached: true,
    stdio: ["ignore", "pipe", "ignore"],
  });
  let out = "";
  proc.stdout.on("data", (d) => (out += d));
  const address = await waitFor("the Secret Service", () => out.includes("\n") && out.trim(), 20_000);
  return { address, stop: () => process.kill(-proc.pid, "SIGTERM") };
}

const stats = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)] };
};

const home = join(scratch, "home");
mkdirSync(join(home, "data", "it.korvanta.vellicor"), { recursive: true });
writeFileSync(join(home, "data", "it.korvanta.vellicor", "state.json"), JSON.stringify({ state: largeState() }));
const answers = join(scratch, "answers.json");
writeFileSync(answers, JSON.stringify([{ dialog: "open", answer: folder }]));
const secrets = await secretService();
const app = await launch({ home, env: { DBUS_SESSION_BUS_ADDRESS: secrets.address, VELLICOR_TEST_DIALOG_ANSWERS: answers } });
const { driver } = app;
try {
  await pageReady(driver);
  const click = async (css) => {
    const el = await element(driver, css, 20_000);
    await waitFor(`${css} enabled`, () => el.isEnabled(), 20_000);
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", el);
    await driver.executeScript("arguments[0].click()", el);
  };
  const last = () => driver.executeScript(`return document.querySelector('[data-sync="status"]')?.dataset.last ?? ""`);
  await click(".app-menu-btn");
  await click('[data-id="settings"]');
  await click('[data-sync="newKey"]');
  const key = await (await element(driver, '[data-sync="key"]')).getAttribute("value");
  await click('[data-sync="choose"]');
  await waitFor("the first cycle", last, 60_000);
  console.log(`sync file: ${(readFileSync(file).length / 1e6).toFixed(2)} MB sealed, ${(JSON.stringify(open(key, readFileSync(file, "utf8"))).length / 1e6).toFixed(2)} MB of state`);

  // One cycle from the button; the page's own clock times it, and a 10 ms heartbeat finds the longest stall.
  const cycle = async () => {
    const before = await last();
    await driver.executeScript(`
      const b = window.__bench = { start: performance.now(), gap: 0, prev: performance.now() };
      b.beat = setInterval(() => { const t = performance.now(); b.gap = Math.max(b.gap, t - b.prev); b.prev = t; }, 10);
      document.querySelector('[data-sync="now"]').click();`);
    await waitFor("the cycle's end", async () => (await last()) !== before, 60_000);
    return driver.executeScript(`
      const b = window.__bench; clearInterval(b.beat);
      return { ms: performance.now() - b.start, stall: b.gap, error: document.querySelector('[data-sync="error"]')?.textContent ?? null };`);
  };

  const full = [];
  const fullStall = [];
  const quiet = [];
  const quietStall = [];
  for (let i = 0; i < runs; i++) {
    const state = open(key, readFileSync(file, "utf8"));
    state.library[i].content += ` changed ${i}`;
    writeFileSync(file, seal(key, state));
    const r = await cycle();
    if (r.error) throw new Error(r.error);
    full.push(r.ms);
    fullStall.push(r.stall);
  }
  // Let the follow-up cycle after the last apply pass, then time cycles where nothing changed.
  await cycle();
  for (let i = 0; i < runs; i++) {
    const r = await cycle();
    quiet.push(r.ms);
    quietStall.push(r.stall);
  }
  const row = (name, list, target) => {
    const { min, median } = stats(list);
    return `${name.padEnd(26)} min ${min.toFixed(0).padStart(5)} ms  median ${median.toFixed(0).padStart(5)} ms  target ${target}`;
  };
  console.log(`runs: ${runs}`);
  console.log(row("full cycle", full, "<= 1000 ms"));
  console.log(row("full cycle longest stall", fullStall, "(reported)"));
  console.log(row("no-change cycle", quiet, "<= 150 ms"));
  console.log(row("no-change longest stall", quietStall, "<= 100 ms"));
} finally {
  await app.stop();
  secrets.stop();
  rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}
