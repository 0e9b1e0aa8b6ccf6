// Text recognition in pictures pasted and dropped into the prompt, in the real window: the placeholder
// and the busy line, the words read on this machine, the picture beside them and its stored copy.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { By, Key } from "selenium-webdriver";
import { editorReady, launch, waitFor, waitForEqual } from "./harness.mjs";

const WORDS_PNG = new URL("../fixtures/ocr/words.png", import.meta.url);
const WORDS = [
  "Seven quick foxes jump",
  "over the lazy brown dog",
  "Vellicor reads pictures",
];
const PLACEHOLDER = "(Text wird erkannt …)";
// A cold worker loads its core and three languages' data; CI machines are slow.
const OCR_MS = 90_000;

// The editor's lines as text, without the widgets that stand among them.
const LINES = `[...document.querySelectorAll('.editor .cm-line')].map((l) => {
  const c = l.cloneNode(true);
  c.querySelectorAll('.anc-tools, .cm-widgetBuffer, .img-block, .cm-placeholder').forEach((w) => w.remove());
  return c.textContent;
})`;

function stored(home, file) {
  const path = join(home, "data", "it.korvanta.vellicor", file);
  if (!existsSync(path)) return null;
  try {
    return JSON.parse(readFileSync(path, "utf8")).state;
  } catch {
    return null; // caught between the plugin's rename and our read
  }
}

/** Width and height of a WebP file, from its header. */
function webpSize(b) {
  assert.equal(b.toString("latin1", 0, 4), "RIFF");
  assert.equal(b.toString("latin1", 8, 12), "WEBP");
  const chunk = b.toString("latin1", 12, 16);
  if (chunk === "VP8X")
    return [1 + b.readUIntLE(24, 3), 1 + b.readUIntLE(27, 3)];
  if (chunk === "VP8 ")
    return [b.readUInt16LE(26) & 0x3fff, b.readUInt16LE(28) & 0x3fff];
  assert.equal(chunk, "VP8L");
  const bits = b.readUInt32LE(21);
  return [1 + (bits & 0x3fff), 1 + ((bits >>> 14) & 0x3fff)];
}

describe("text recognition in pictures", () => {
  let app;
  let driver;
  const lines = () => driver.executeScript(`return ${LINES}`);
  const waitForLines = (what, test, ms = OCR_MS) =>
    waitFor(what, async () => test(await lines()), ms);
  const editor = () => driver.findElement(By.css(".editor .cm-content"));
  // Modifiers held down one by one: the driver sends a chord of them as plain keys.
  async function chord(mod, key) {
    await driver.actions().keyDown(mod).sendKeys(key).keyUp(mod).perform();
    await driver.actions().clear();
  }
  /** Types the prompt anew; the cursor ends at the end of the first line, or of the text. */
  async function setDoc(text, { firstLine = false } = {}) {
    await editor().click();
    await chord(Key.CONTROL, "a");
    await driver.actions().sendKeys(Key.DELETE).perform();
    if (text)
      await driver
        .actions()
        .sendKeys(text.split("\n").join(Key.ENTER))
        .perform();
    await waitForEqual(
      "the typed text",
      async () => (await lines()).join("\n"),
      text,
    );
    if (firstLine) {
      await chord(Key.CONTROL, Key.HOME);
      await driver.actions().sendKeys(Key.END).perform();
    }
  }
  // Whatever the recognition's speed, the page records what it showed meanwhile.
  const watchScreen = () =>
    driver.executeScript(`window.__seen?.stop();
      const seen = { placeholder: false, busy: [] };
      const look = () => {
        if (document.querySelector('.editor').textContent.includes(${JSON.stringify(PLACEHOLDER)})) seen.placeholder = true;
        const busy = document.querySelector('.panel .warn')?.textContent;
        if (busy && !seen.busy.includes(busy)) seen.busy.push(busy);
      };
      const watch = new MutationObserver(look);
      watch.observe(document.body, { subtree: true, childList: true, characterData: true });
      seen.stop = () => watch.disconnect();
      window.__seen = seen;`);
  const seenOnScreen = () =>
    driver.executeScript(
      "return { placeholder: window.__seen.placeholder, busy: window.__seen.busy }",
    );
  /** Waits until the busy line has been shown and has gone again. */
  const recognitionsOver = () =>
    waitFor(
      "the recognitions to end",
      () =>
        driver.executeScript(
          "return window.__seen.busy.length > 0 && !document.querySelector('.panel .warn')",
        ),
      OCR_MS,
    );
  /** Anchor ids of the active tab in state.json, with the text each holds. */
  const storedAnchors = () => {
    const s = stored(app.home, "state.json");
    const tab = s?.tabs.find((t) => t.id === s.activeId);
    return tab
      ? tab.anchors.map((a) => ({
          id: a.id,
          text: tab.content.slice(a.from, a.to),
        }))
      : [];
  };
  const storedPictures = () => {
    const s = stored(app.home, "state.json");
    return (s && stored(app.home, "images.json")?.[s.activeId]) ?? {};
  };
  // Hands files to the editor as a paste or a drop would: `pictures` are [base64, type, name] or
  // "wide" for the fixture drawn at twice its width.
  const hand = (kind, pictures, at) =>
    driver.executeAsyncScript(
      `const [kind, pictures, at, done] = arguments;
       (async () => {
         const files = [];
         for (const p of pictures) {
           const bytes = Uint8Array.from(atob(p[0]), (c) => c.charCodeAt(0));
           let blob = new Blob([bytes], { type: p[1] });
           if (p[3] === "wide") {
             const bmp = await createImageBitmap(blob);
             const c = document.createElement("canvas");
             c.width = bmp.width * 2; c.height = bmp.height * 2;
             c.getContext("2d").drawImage(bmp, 0, 0, c.width, c.height);
             blob = await new Promise((ok) => c.toBlob(ok, "image/png"));
           }
           files.push(new File([blob], p[2], { type: p[1] }));
         }
         const data = new DataTransfer();
         for (const f of files) data.items.add(f);
         const target = document.querySelector(".editor .cm-content");
         const event = kind === "paste"
           ? new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true })
           : new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true, clientX: at[0], clientY: at[1] });
         target.dispatchEvent(event);
         done(event.defaultPrevented);
       })().catch((e) => done(String(e)));`,
      kind,
      pictures,
      at ?? [0, 0],
    );
  const words = readFileSync(WORDS_PNG).toString("base64");
  const png = (name = "words.png") => [words, "image/png", name];
  const widePng = () => [words, "image/png", "wide.png", "wide"];
  const hasWords = (ls) => WORDS.every((w) => ls.includes(w));

  before(async () => {
    app = await launch();
    driver = app.driver;
    await editorReady(driver);
    await driver.executeScript("localStorage.setItem('vl.lang', 'en')");
    await driver.navigate().refresh();
    await editorReady(driver);
  });
  after(() => app?.stop());

  it("a screenshot pasted from the clipboard: placeholder and busy line, then its words with the picture", async () => {
    await setDoc("Intro line");
    await watchScreen();
    const put = spawnSync(
      "xclip",
      ["-selection", "clipboard", "-t", "image/png", "-i", WORDS_PNG.pathname],
      { stdio: "ignore" },
    );
    assert.equal(put.status, 0, "xclip could not take the picture");
    await chord(Key.CONTROL, "v");

    const after = await waitForLines(
      "the recognised words",
      (ls) => hasWords(ls) && ls,
      OCR_MS,
    );
    assert.deepEqual(after.slice(0, 4), ["Intro line", ...WORDS]);
    await recognitionsOver();
    const seen = await seenOnScreen();
    assert.equal(seen.placeholder, true, "the placeholder was never shown");
    assert.deepEqual(seen.busy, ["Reading text from image (1)…"]);
    // The picture beside the text, and the stored copy under the anchor's id: WebP, its own width.
    await waitFor("the picture", async () =>
      driver.executeScript(
        "return document.querySelector('.editor .img-block img')?.src.startsWith('data:image/webp;base64,')",
      ),
    );
    const [anchor] = await waitFor("the anchor in state.json", () => {
      const list = storedAnchors();
      return list.length === 1 && list[0].text === WORDS.join("\n") && list;
    });
    const url = await waitFor(
      "the picture in images.json",
      () => storedPictures()[anchor.id],
    );
    assert.match(url, /^data:image\/webp;base64,/);
    assert.deepEqual(
      webpSize(Buffer.from(url.split(",")[1], "base64")),
      [1600, 360],
    );
  });

  it("text pasted from the clipboard stays an ordinary paste", async () => {
    await setDoc("Say: ");
    const put = spawnSync(
      "xclip",
      ["-selection", "clipboard", "-t", "text/plain;charset=utf-8"],
      {
        input: "plain words",
        stdio: ["pipe", "ignore", "ignore"],
      },
    );
    assert.equal(put.status, 0, "xclip could not take the text");
    await chord(Key.CONTROL, "v");
    await waitForLines(
      "the pasted text",
      (ls) => ls[0] === "Say: plain words",
      5000,
    );
    assert.deepEqual(await lines(), ["Say: plain words"]);
  });

  it("two pictures in one paste: two lines, each filled by its own words; the wide one stored 1,600 wide", async () => {
    await setDoc("A\nB", { firstLine: true });
    assert.equal(await hand("paste", [png(), widePng()]), true);
    // The cursor stood at the end of a line: the placeholders go below it, the line feed after them stays.
    assert.deepEqual(await lines(), ["A", PLACEHOLDER, PLACEHOLDER, "", "B"]);
    await waitForLines("both recognised", (ls) => !ls.includes(PLACEHOLDER));
    assert.deepEqual(await lines(), ["A", ...WORDS, ...WORDS, "", "B"]);
    const anchors = await waitFor(
      "two anchors stored",
      () => storedAnchors().length === 2 && storedAnchors(),
    );
    const pictures = await waitFor("two pictures stored", () => {
      const p = storedPictures();
      return anchors.every((a) => p[a.id]) && anchors.map((a) => p[a.id]);
    });
    const sizes = pictures.map((u) =>
      webpSize(Buffer.from(u.split(",")[1], "base64")),
    );
    assert.deepEqual(sizes, [
      [1600, 360],
      [1600, 360],
    ]);
  });

  it("a dropped picture lands at the cursor, not where it fell", async () => {
    await setDoc("first\nsecond\nthird", { firstLine: true });
    const third = await driver.executeScript(
      `const l = [...document.querySelectorAll('.editor .cm-line')].find((x) => x.textContent === 'third');
       const r = l.getBoundingClientRect(); return [Math.round(r.left + 10), Math.round(r.top + r.height / 2)];`,
    );
    assert.equal(await hand("drop", [png()], third), true);
    await waitForLines("the dropped picture's words", (ls) => hasWords(ls));
    assert.deepEqual(await lines(), ["first", ...WORDS, "", "second", "third"]);
  });

  it("a placeholder deleted before the words arrive stays empty", async () => {
    await setDoc("keep\n");
    await watchScreen();
    // Pasted and deleted in one task of the page: the editor reads the deletion before the worker can answer.
    const placed = await driver.executeScript(
      `const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
       const data = new DataTransfer();
       data.items.add(new File([bytes], "words.png", { type: "image/png" }));
       document.querySelector(".editor .cm-content").dispatchEvent(
         new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
       const line = [...document.querySelectorAll(".editor .cm-line")].find((l) =>
         l.textContent.includes(${JSON.stringify(PLACEHOLDER)}));
       if (!line) return false;
       line.textContent = "";
       return true;`,
      words,
    );
    assert.equal(placed, true, "no placeholder was placed");
    await recognitionsOver();
    assert.deepEqual(await lines(), ["keep", "", ""]);
    await waitFor("the text stored without an anchor", () => {
      const s = stored(app.home, "state.json");
      const tab = s?.tabs.find((t) => t.id === s.activeId);
      return tab?.content === "keep\n\n" && tab.anchors.length === 0;
    });
    assert.deepEqual(storedPictures(), {});
  });

  // A real PNG header with its size, then noise; a header that claims 8,000 × 6,000 pixels; no picture.
  const good = readFileSync(WORDS_PNG);
  const huge = Buffer.from(good);
  huge.writeUInt32BE(8000, 16);
  huge.writeUInt32BE(6000, 20);
  const bad = {
    "a corrupt picture": Buffer.concat([
      good.subarray(0, 33),
      Buffer.alloc(500, 0x5a),
    ]),
    "a picture over 40 megapixels": huge,
    "bytes of no picture at all": Buffer.from("not a picture"),
  };
  for (const [name, bytes] of Object.entries(bad))
    it(`${name}: the failure text in its place, no picture kept, no text lost`, async () => {
      await setDoc("before\nafter", { firstLine: true });
      assert.equal(
        await hand("paste", [
          [bytes.toString("base64"), "image/png", "bad.png"],
        ]),
        true,
      );
      await waitForLines("the failure text", (ls) =>
        ls.includes("(OCR fehlgeschlagen)"),
      );
      assert.deepEqual(await lines(), [
        "before",
        "(OCR fehlgeschlagen)",
        "",
        "after",
      ]);
      const anchors = await waitFor(
        "the anchor stored",
        () => storedAnchors().length === 1 && storedAnchors(),
      );
      assert.equal(anchors[0].text, "(OCR fehlgeschlagen)");
      assert.deepEqual(storedPictures(), {});
    });

  it("after the failures the worker still reads the next picture", async () => {
    await setDoc("");
    assert.equal(await hand("paste", [png()]), true);
    await waitForLines("the words", (ls) => hasWords(ls));
  });

  it("serves the engine's WebAssembly with its content type, compiled under the page's policy", async () => {
    const answer = await driver.executeAsyncScript(
      `const done = arguments[0];
       fetch("/ocr/tesseract-core-simd-lstm.wasm")
         .then(async (r) => {
           const type = r.headers.get("content-type");
           await WebAssembly.compileStreaming(r);
           done(type);
         })
         .catch((e) => done("failed: " + e));`,
    );
    assert.equal(answer, "application/wasm");
  });
});
