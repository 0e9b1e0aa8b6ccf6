// Text recognition in the real window: the words of tests/fixtures/ocr/words.png (1,600 pixels wide)
// from the paste to the text in the editor, with a fresh program (cold: the worker loads its core and
// data) and again in the same program (warm); and a 3,200 × 2,000 picture from the paste to its WebP
// copy beside the text. Needs DISPLAY and the test build (VELLICOR_BIN, default build/src/vellicor).
//
//   node bench/ocr.mjs [--runs 5]
import { readFileSync } from "node:fs";
import { editorReady, launch } from "../tests/e2e/harness.mjs";

const i = process.argv.indexOf("--runs");
const RUNS = i > 0 ? Number(process.argv[i + 1]) : 5;
const TARGETS_MS = { cold: 5000, warm: 2000, webp: 300 };
const words = readFileSync(
  new URL("../tests/fixtures/ocr/words.png", import.meta.url),
).toString("base64");

// Pastes one picture and answers the milliseconds until `until` holds: "text" (the placeholder is
// gone) or "picture" (one more WebP picture is drawn). `size` draws the fixture at that size first.
const PASTE = `const [b64, until, size, done] = arguments;
(async () => {
  let blob = new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: "image/png" });
  if (size) {
    const bmp = await createImageBitmap(blob);
    const c = document.createElement("canvas");
    [c.width, c.height] = size;
    c.getContext("2d").drawImage(bmp, 0, 0, c.width, c.height);
    blob = await new Promise((ok) => c.toBlob(ok, "image/png"));
  }
  const pictures = () => document.querySelectorAll('.editor .img-block img[src^="data:image/webp"]').length;
  const before = pictures();
  const held = () => until === "text"
    ? !document.querySelector(".editor").textContent.includes("(Text wird erkannt")
    : pictures() > before;
  const data = new DataTransfer();
  data.items.add(new File([blob], "bench.png", { type: "image/png" }));
  const start = performance.now();
  document.querySelector(".editor .cm-content").dispatchEvent(
    new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  const watch = new MutationObserver(() => {
    if (!held()) return;
    watch.disconnect();
    done(performance.now() - start);
  });
  watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
})().catch((e) => done(String(e)));`;

async function paste(driver, until, size = null) {
  const ms = await driver.executeAsyncScript(PASTE, words, until, size);
  if (typeof ms !== "number") throw new Error(`the paste failed: ${ms}`);
  return ms;
}

// webp: the page's own shrink (header, decoding, scaling, encoding); drawn: from the paste to the
// picture on screen.
const figures = { cold: [], warm: [], webp: [], drawn: [] };
for (let run = 0; run < RUNS; run++) {
  const app = await launch();
  try {
    await app.driver.manage().setTimeouts({ script: 120_000 });
    await editorReady(app.driver);
    figures.cold.push(await paste(app.driver, "text"));
    figures.warm.push(await paste(app.driver, "text"));
    figures.drawn.push(await paste(app.driver, "picture", [3200, 2000]));
    figures.webp.push(
      await app.driver.executeScript(
        'return performance.getEntriesByName("vl:shrink").at(-1)?.duration ?? NaN',
      ),
    );
  } finally {
    await app.stop();
  }
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)] };
};
console.log(`runs: ${RUNS}`);
for (const [name, xs] of Object.entries(figures)) {
  const { min, median } = stats(xs);
  const target = TARGETS_MS[name];
  console.log(
    `${name.padEnd(5)} min ${min.toFixed(0).padStart(5)} ms  median ${median.toFixed(0).padStart(5)} ms` +
      (target
        ? `  target < ${target} ms  median/target ${(median / target).toFixed(2)}`
        : "  (no target)"),
  );
}
