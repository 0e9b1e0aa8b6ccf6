// Dictation in the real window: the fixture microphone (an ALSA plugin declared in a throw-away HOME), the
// scripted tiny speech model, and a loopback HTTPS server for the model download.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, statSync, truncateSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { By, Key } from "selenium-webdriver";
import { dialogSeam, editorReady, editorText, element, launch, tempHomes, waitFor } from "./harness.mjs";
import { certificate } from "./tls.mjs";

const BUILD = resolve(process.env.VELLICOR_BUILD_DIR ?? "build");
const PLUGIN = join(BUILD, "tests/speech/libasound_module_pcm_vlfixture.so");
const MODEL_WRITER = join(BUILD, "tests/speech/speech_fixture_model");
const MODEL_NAME = "cohere-transcribe-03-2026-Q4_K_M.gguf";
const MODEL_BYTES = 1558162944;

/** 16-bit mono: 0.3 s of silence, 1.5 s of a 440 Hz tone, then silence. */
function toneWav(path) {
  const rate = 16000;
  const samples = [...new Array(0.3 * rate).fill(0)];
  for (let i = 0; i < 1.5 * rate; i++) samples.push(Math.round(16000 * Math.sin((2 * Math.PI * 440 * i) / rate)));
  samples.push(...new Array(0.5 * rate).fill(0));
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((s, i) => data.writeInt16LE(s, i * 2));
  const head = Buffer.alloc(44);
  head.write("RIFF", 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write("WAVEfmt ", 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write("data", 36);
  head.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([head, data]));
}

/** A HOME whose .asoundrc makes the fixture microphone the default capture device. */
function micHome(root) {
  const home = join(root, "mic");
  mkdirSync(home, { recursive: true });
  toneWav(join(home, "speech.wav"));
  writeFileSync(
    join(home, ".asoundrc"),
    `pcm_type.vlfixture { lib "${PLUGIN}" }\n` +
      `pcm.!default { type vlfixture file "${join(home, "speech.wav")}" hint { show on description "Test microphone" } }\n`,
  );
  return home;
}

function writeModel(path) {
  mkdirSync(join(path, ".."), { recursive: true });
  const r = spawnSync(MODEL_WRITER, [path]);
  assert.equal(r.status, 0, `the model writer failed: ${r.stderr}`);
}

const modelsDir = (home) => join(home, "data", "it.korvanta.vellicor", "models");

const dictationKey = (driver) =>
  driver.actions().keyDown(Key.CONTROL).keyDown(Key.ALT).sendKeys("d").keyUp(Key.ALT).keyUp(Key.CONTROL).perform();

const phase = (driver) =>
  driver.executeScript("return document.querySelector('[data-speech=mic]')?.dataset.phase ?? null");

/** One dictation by the key: waits for the meter to move and a second to pass, then stops it. */
async function dictate(driver) {
  await dictationKey(driver);
  await waitFor("the recording", async () => (await phase(driver)) === "recording", 15_000);
  await waitFor(
    "the meter to move",
    () => driver.executeScript("return parseFloat(document.querySelector('[data-speech=meter] span')?.style.width) > 0"),
    10_000,
  );
  await waitFor(
    "a second of recording",
    async () => (await driver.executeScript("return document.querySelector('[data-speech=secs]')?.textContent")) >= "0:01",
    10_000,
  );
  await dictationKey(driver);
}

/** Serves `body` with ranges; the first `stalls` requests send a piece and then hold the connection. */
async function modelServer(tls, body, stalls) {
  const requests = [];
  const open = new Set();
  const server = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    requests.push({ url: req.url, range: req.headers.range ?? null });
    open.add(res);
    res.on("close", () => open.delete(res));
    const from = Number(/^bytes=(\d+)-$/.exec(req.headers.range ?? "")?.[1] ?? 0);
    const headers = { "Content-Length": body.length - from };
    if (from > 0) headers["Content-Range"] = `bytes ${from}-${body.length - 1}/${body.length}`;
    res.writeHead(from > 0 ? 206 : 200, headers);
    if (requests.length <= stalls) res.write(body.subarray(from, from + 1000));
    else res.end(body.subarray(from));
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    url: `https://127.0.0.1:${server.address().port}/korvanta/cohere-transcribe-03-2026-gguf/resolve/x/${MODEL_NAME}`,
    requests,
    open: () => open.size,
    close: () => {
      for (const res of open) res.destroy();
      return new Promise((ok) => server.close(ok));
    },
  };
}

describe("dictation", () => {
  const folders = tempHomes("vl-e2e-dictation-");
  let root;
  before(() => {
    root = folders.make();
  });
  after(folders.remove);

  it("puts the recognised text at the cursor, and a second dictation loads nothing", async () => {
    const home = join(root, "installed");
    const model = join(modelsDir(home), MODEL_NAME);
    writeModel(model);
    truncateSync(model, MODEL_BYTES);
    const loads = join(root, "loads");
    const app = await launch({ home, env: { HOME: micHome(root), VELLICOR_TEST_ENGINE_LOADS: loads } });
    try {
      const { driver } = app;
      await editorReady(driver);
      await driver.findElement(By.css(".editor .cm-content")).click();
      await driver.actions().sendKeys("Hello").perform();
      await dictate(driver);
      await waitFor("the text", async () => (await editorText(driver)) === "Hello hello world", 30_000);
      assert.equal(readFileSync(loads, "utf8"), "1");
      await waitFor("idle", async () => (await phase(driver)) === "idle");

      await dictate(driver);
      await waitFor("the second text", async () => (await editorText(driver)) === "Hello hello world hello world", 30_000);
      assert.equal(readFileSync(loads, "utf8"), "1");
    } finally {
      await app.stop();
    }
  });

  it("a server that sends more than the model is refused before a byte is written, in the page's words", async () => {
    const home = join(root, "too-large");
    const source = join(root, "longer.gguf");
    writeModel(source);
    const body = readFileSync(source);
    const tls = certificate(root);
    // The model and 30 kB more, announced as one file.
    const server = await modelServer(tls, Buffer.concat([body, Buffer.alloc(30_000, 1)]), 0);
    const app = await launch({
      home,
      env: {
        HOME: micHome(root),
        VELLICOR_TEST_SPEECH_URL: server.url,
        VELLICOR_TEST_SPEECH_BYTES: String(body.length),
        VELLICOR_TEST_SPEECH_SHA256: createHash("sha256").update(body).digest("hex"),
        VELLICOR_TEST_CA: tls.certFile,
      },
    });
    try {
      const { driver } = app;
      await editorReady(driver);
      await driver.findElement(By.css(".editor .cm-content")).click();
      await dictationKey(driver);
      await (await element(driver, "[data-speech=download]", 10_000)).click();
      const error = await element(driver, "[data-speech=error]", 10_000);
      assert.match(await error.getText(), /too large for the model/);
      assert.ok(!existsSync(join(modelsDir(home), `${MODEL_NAME}.part`)), "the partial file was written");
      assert.ok(!existsSync(join(modelsDir(home), MODEL_NAME)));
    } finally {
      await app.stop();
      await server.close();
    }
  });

  it("a build without the model's digest offers no download and says where the file goes", async () => {
    // A long path, as a user's can be: it wraps inside the dialog.
    const home = join(root, "no-digest", "a-folder-with-a-rather-long-name".repeat(3));
    const app = await launch({ home, env: { HOME: micHome(root), VELLICOR_TEST_SPEECH_SHA256: "" } });
    try {
      const { driver } = app;
      await editorReady(driver);
      await driver.findElement(By.css(".editor .cm-content")).click();
      await dictationKey(driver);
      const note = await element(driver, "[data-speech=setup] [data-speech=manual]", 10_000);
      const text = await note.getText();
      assert.ok(text.startsWith("This build cannot download the speech model."), text);
      assert.ok(text.includes(MODEL_NAME) && text.includes(modelsDir(home)), text);
      const [intro, wide] = await driver.executeScript(
        `const d = document.querySelector('[data-speech=setup]');
         const body = d.querySelector('.dialog-body');
         return [d.querySelector('[data-speech=intro]').textContent, body.scrollWidth - body.clientWidth];`,
      );
      assert.doesNotMatch(intro, /download/i);
      assert.equal(wide, 0, "the location line widens the dialog");
      assert.equal(
        await driver.executeScript("return document.querySelectorAll('[data-speech=download]').length"),
        0,
        "neither Download nor Resume",
      );
      await driver.findElement(By.css("[data-speech=setup] [data-speech=close]")).click();
      await waitFor("the dialog to close", async () =>
        !(await driver.executeScript("return !!document.querySelector('[data-speech=setup]')")),
      );
      await driver.findElement(By.css(".app-menu-btn")).click();
      await driver.findElement(By.css("[data-id=settings]")).click();
      await (await element(driver, "[data-settings-tab=speech]")).click();
      const tabIntro = await (await element(driver, "[data-setting=speech] [data-speech=intro]")).getText();
      assert.ok(tabIntro.startsWith("Dictation runs locally") && !/download/i.test(tabIntro), tabIntro);
    } finally {
      await app.stop();
    }
  });

  it("a build without the digest names what lies in the models folder: nothing, a wrong size, a damaged file, the model", async () => {
    const home = join(root, "states");
    const model = join(modelsDir(home), MODEL_NAME);
    mkdirSync(home, { recursive: true });
    const dialogs = dialogSeam(home);
    const app = await launch({ home, env: { HOME: micHome(root), VELLICOR_TEST_SPEECH_SHA256: "", ...dialogs.env } });
    const { driver } = app;
    const fileState = () =>
      driver.executeScript(
        `const d = document.querySelector('[data-speech=setup]');
         if (!d) return null;
         const s = d.querySelector('[data-speech=file-state]');
         return { state: s?.dataset.state ?? "missing", text: s?.textContent ?? "",
                  manual: d.querySelector('[data-speech=manual]')?.textContent ?? null,
                  download: d.querySelectorAll('[data-speech=download]').length, status: !!d.querySelector('[data-speech=where]') };`,
      );
    /** Opens the dialog by the dictation key, waits for the file's state, shows it, and closes with Escape. */
    const dialogSays = async (state) => {
      await driver.findElement(By.css(".editor .cm-content")).click();
      await dictationKey(driver);
      const seen = await waitFor(`the dialog on ${state}`, async () => {
        const f = await fileState();
        return f && f.state === state && (state !== "missing" || f.manual !== null) ? f : null;
      }, 15_000);
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await waitFor("the dialog to close", async () => (await fileState()) === null);
      return seen;
    };
    const panelSays = async (state) => {
      await driver.findElement(By.css(".app-menu-btn")).click();
      await driver.findElement(By.css("[data-id=settings]")).click();
      await (await element(driver, "[data-settings-tab=speech]")).click();
      const line = await waitFor(`the panel on ${state}`, () =>
        driver.executeScript(
          `const e = document.querySelector('[data-speech=model-state]');
           return e && (e.dataset.state ?? "") === arguments[0] ? e.textContent : null;`,
          state,
        ),
      );
      return line;
    };
    const closePanel = async () => {
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await waitFor("the settings to close", async () =>
        !(await driver.executeScript("return !!document.querySelector('[data-setting=speech]')")),
      );
    };
    try {
      await editorReady(driver);

      const none = await dialogSays("missing");
      assert.ok(none.manual.startsWith("This build cannot download the speech model"), none.manual);
      assert.ok(none.manual.includes(MODEL_NAME) && none.manual.includes("Cohere Labs"), none.manual);
      assert.equal(none.download, 0);

      mkdirSync(modelsDir(home), { recursive: true });
      writeFileSync(model, Buffer.alloc(4096, 7));
      const wrong = await dialogSays("wrong_size");
      assert.ok(
        wrong.text.includes(`${MODEL_NAME} is there but is not the model: expected 1,558,162,944 bytes, found 4,096.`),
        wrong.text,
      );
      assert.ok(wrong.manual !== null && wrong.download === 0);
      assert.match(await panelSays("wrong_size"), /found 4,096/);
      await closePanel();

      // All zeros at the exact size: damaged, and dictation is not offered.
      truncateSync(model, 0);
      truncateSync(model, MODEL_BYTES);
      const zeros = await dialogSays("not_gguf");
      assert.match(zeros.text, /is damaged: it does not begin like a GGUF model file/);
      assert.equal(await phase(driver), "idle");

      writeModel(model);
      truncateSync(model, MODEL_BYTES);
      const ready = await dialogSays("installed");
      assert.equal(ready.text, "The speech model is installed. You can dictate now.");
      assert.equal(ready.manual, null);
      assert.equal(ready.download, 0);
      assert.equal(await panelSays("installed"), "Installed (1.56 GB)");

      // Remove asks without promising a download this build cannot make, and the file stays on No.
      dialogs.answer({ dialog: "message", answer: "Cancel" });
      const remove = await element(driver, "[data-speech=remove]");
      await driver.executeScript("arguments[0].scrollIntoView()", remove);
      await remove.click();
      const asked = await waitFor("the question", () => dialogs.asked().find((d) => d.dialog === "message"));
      assert.match(asked.args.message, /This build cannot download it again/);
      assert.doesNotMatch(asked.args.message, /download it again later/);
      assert.ok(existsSync(model));
    } finally {
      await app.stop();
    }
  });

  it("without a model the setup dialog downloads one, resumes after a cancel, and dictation then works", async () => {
    const home = join(root, "fresh");
    const source = join(root, "source.gguf");
    writeModel(source);
    const body = readFileSync(source);
    const tls = certificate(root);
    const server = await modelServer(tls, body, 2);
    const answers = join(root, "answers.json");
    const app = await launch({
      home,
      env: {
        HOME: micHome(root),
        VELLICOR_TEST_SPEECH_URL: server.url,
        VELLICOR_TEST_SPEECH_BYTES: String(body.length),
        VELLICOR_TEST_SPEECH_SHA256: createHash("sha256").update(body).digest("hex"),
        VELLICOR_TEST_CA: tls.certFile,
        VELLICOR_TEST_DIALOG_ANSWERS: answers,
      },
    });
    const part = join(modelsDir(home), `${MODEL_NAME}.part`);
    const dialog = () => app.driver.executeScript("return !!document.querySelector('[data-speech=setup]')");
    const mainAction = () =>
      app.driver.executeScript("return document.querySelector('[data-speech=download]')?.textContent ?? null");
    try {
      const { driver } = app;
      await editorReady(driver);
      await driver.findElement(By.css(".editor .cm-content")).click();
      await dictationKey(driver);
      await waitFor("the setup dialog", dialog, 10_000);
      assert.equal(await mainAction(), "Download");
      await driver.findElement(By.css("[data-speech=download]")).click();
      await waitFor("the first bytes", () => existsSync(part) && statSync(part).size === 1000, 10_000);

      // Escape cancels the download and closes; the partial file stays.
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await waitFor("the dialog to close", async () => !(await dialog()));
      await waitFor("the download to end", () => server.open() === 0, 10_000);
      assert.equal(statSync(part).size, 1000);

      // Again, and this time the dialog's own Cancel: the error offers Resume.
      await dictationKey(driver);
      await waitFor("the setup dialog again", dialog, 10_000);
      assert.equal(await mainAction(), "Download");
      await driver.findElement(By.css("[data-speech=download]")).click();
      await waitFor("the resumed bytes", () => statSync(part).size === 2000, 10_000);
      assert.equal(server.requests[1].range, "bytes=1000-");
      await driver.findElement(By.css("[data-speech=cancel]")).click();
      await waitFor("Resume", async () => (await mainAction()) === "Resume", 10_000);

      await driver.executeScript(`
        window.__phases = [];
        new MutationObserver(() => {
          const p = document.querySelector('[data-speech=progress]')?.dataset.phase;
          if (p && window.__phases.at(-1) !== p) window.__phases.push(p);
        }).observe(document.body, { subtree: true, childList: true, attributes: true });`);
      await driver.findElement(By.css("[data-speech=download]")).click();
      await waitFor("the end", () => driver.executeScript("return !!document.querySelector('[data-speech=close]')"), 15_000);
      assert.equal(server.requests[2].range, "bytes=2000-");
      const phases = await driver.executeScript("return window.__phases");
      assert.ok(phases.includes("verify"), `the check stage was not shown: ${phases}`);
      assert.equal(phases.at(-1), "done");
      assert.ok(!existsSync(part));
      await driver.findElement(By.css("[data-speech=close]")).click();
      await waitFor("the dialog to close", async () => !(await dialog()));

      await driver.findElement(By.css(".editor .cm-content")).click();
      await dictate(driver);
      await waitFor("the text", async () => (await editorText(driver)) === "hello world", 30_000);

      // Remove in the speech settings.
      await driver.findElement(By.css(".app-menu-btn")).click();
      await driver.findElement(By.css("[data-id=settings]")).click();
      await (await element(driver, "[data-settings-tab=speech]")).click();
      const remove = await element(driver, "[data-speech=remove]", 10_000);
      writeFileSync(answers, JSON.stringify([{ dialog: "message", answer: await remove.getText() }]));
      await driver.executeScript("arguments[0].scrollIntoView()", remove);
      await remove.click();
      await waitFor("the model to go", () => !existsSync(join(modelsDir(home), MODEL_NAME)), 10_000);
      await waitFor(
        "the status line",
        async () => (await driver.findElement(By.css("[data-speech=model-state]")).getText()) === "Not installed",
      );
    } finally {
      await app.stop();
      await server.close();
    }
  });
});
