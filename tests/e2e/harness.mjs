// Drives the real application through WebKitWebDriver. Needs DISPLAY (the test scripts start Xvfb) and
// the test build of the program (VELLICOR_BIN, default build/src/vellicor).
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { isDeepStrictEqual } from "node:util";
import { Builder, By } from "selenium-webdriver";

export const ORIGIN = "vellicor://localhost";
const BIN = resolve(process.env.VELLICOR_BIN ?? "build/src/vellicor");

function freePort() {
  return new Promise((ok, fail) => {
    const srv = createServer();
    srv.once("error", fail);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });
}

async function waitForDriver(port, deadlineMs) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`);
      if (r.ok) return;
    } catch {
      /* not up yet */
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("WebKitWebDriver did not start");
}

/**
 * Removes a folder the application wrote to. The web process may outlive the killed application for a
 * moment: a folder that refills is retried.
 */
export function removeFolder(dir) {
  rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

/**
 * Waits until no process runs with `home` in its environment: the application and the web helpers it
 * started, which outlive it for a moment and still write into its folders. A minute is a bound for a helper
 * that hangs, not a verdict.
 */
export async function processesGone(home, timeout = 60_000) {
  const mark = Buffer.from(home);
  const running = () =>
    readdirSync("/proc").some((pid) => {
      if (!/^[0-9]+$/.test(pid) || Number(pid) === process.pid) return false;
      try {
        return readFileSync(`/proc/${pid}/environ`).includes(mark);
      } catch {
        return false; // gone, or not ours
      }
    });
  const until = Date.now() + timeout;
  while (running() && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
}

/**
 * The homes a test file makes itself (for restarts on one home, or for files in place before the first start),
 * and its other scratch folders. `make(files)` answers a new temporary folder (named from `prefix`); with
 * `files` its data folder holds them (see `seedData`). `remove()` removes every folder made so far: the
 * file's `after` calls it.
 */
export function tempHomes(prefix = "vl-e2e-") {
  const made = [];
  return {
    make(files) {
      const home = mkdtempSync(join(tmpdir(), prefix));
      made.push(home);
      if (files) seedData(home, files);
      return home;
    },
    remove: () => made.splice(0).forEach(removeFolder),
  };
}

/**
 * Writes files into the data folder under `home`, made if missing: name → the file's text or bytes, or any
 * other value as the state of a store file (written as { state }).
 */
export function seedData(home, files) {
  mkdirSync(dataDir(home), { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    const bytes = typeof content === "string" || Buffer.isBuffer(content) ? content : JSON.stringify({ state: content });
    writeFileSync(join(dataDir(home), name), bytes);
  }
}

/** The named files of a fixture folder (a URL ending in "/"), read for `seedData`. */
export const fixtureFiles = (folder, names) =>
  Object.fromEntries(names.map((name) => [name, readFileSync(new URL(name, folder))]));

/**
 * Starts the application and answers { driver, home, stop }. Without `home` it runs under a fresh data
 * folder that `stop` removes; a given `home` is reused (a restart) and left for its owner to remove.
 */
export async function launch({ env = {}, home: reuse } = {}) {
  if (!process.env.DISPLAY) throw new Error("DISPLAY is not set: run the end-to-end tests under Xvfb");
  const home = reuse ?? mkdtempSync(join(tmpdir(), "vl-e2e-"));
  const removeHome = () => {
    if (!reuse) removeFolder(home);
  };
  const port = await freePort();
  const driverProc = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env: {
      ...process.env,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CACHE_HOME: join(home, "cache"),
      XDG_CONFIG_HOME: join(home, "config"),
      // Compiled shaders would be written into the data folder while it is being removed.
      MESA_SHADER_CACHE_DISABLE: "true",
      ...env,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let driverErr = "";
  driverProc.stderr.on("data", (d) => (driverErr += d));
  try {
    await waitForDriver(port, 10_000);
    const driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: "Vellicor",
        "webkitgtk:browserOptions": { binary: BIN, args: ["--automation"] },
      })
      .build();
    await driver.manage().setTimeouts({ script: 10_000, pageLoad: 10_000 });
    const stop = async () => {
      try {
        await driver.quit();
      } catch {
        /* the driver kills the application anyway */
      }
      driverProc.kill("SIGTERM");
      await processesGone(home);
      removeHome();
    };
    return { driver, home, stop };
  } catch (e) {
    driverProc.kill("SIGKILL");
    removeHome();
    throw new Error(`${e.message}\n${driverErr}`);
  }
}

/** Waits until the page has rendered its root view. */
export async function pageReady(driver) {
  await driver.wait(
    async () => driver.executeScript("return !!document.querySelector('#root [data-view]')"),
    10_000,
    "the page did not render",
  );
}

// The driver's element lookup can meet a node the page is redrawing at that moment; that answer says
// only "not yet", and the next poll looks again.
async function poll(probe) {
  try {
    return await probe();
  } catch (e) {
    if (e?.name === "StaleElementReferenceError") return undefined;
    throw e;
  }
}

// A condition is waited for, never timed: the bound only ends a wait that will not come, so it is
// generous enough for a loaded machine.
const WAIT_MS = 30_000;

/** Polls `probe` until it answers something truthy, and answers that. */
export async function waitFor(what, probe, ms = WAIT_MS) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await poll(probe);
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** Polls `probe` until its answer deep-equals `expected`; on time-out fails showing the last answer. */
export async function waitForEqual(what, probe, expected, ms = WAIT_MS) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await poll(probe);
    if (isDeepStrictEqual(value, expected)) return;
    if (Date.now() > until) assert.deepEqual(value, expected, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** Waits until an element matches `css`, and answers the first. */
export async function element(driver, css, ms = WAIT_MS) {
  return waitFor(css, async () => (await driver.findElements(By.css(css)))[0], ms);
}

/** Calls a command from the page through the shell's channel: { ok: true, value } or { ok: false, error }. */
export async function invokeInPage(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    `const [cmd, args, done] = arguments;
     window.__VELLICOR_IPC__.invoke(cmd, args).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error }));`,
    cmd,
    args,
  );
}

/**
 * Waits until the page shows the prompt editor. A first start's starter choice, drawn together with the editor,
 * is answered with "Start empty", which leaves the documents as they were; `{ starter: "keep" }` leaves it up.
 */
export async function editorReady(driver, { starter = "answer" } = {}) {
  await pageReady(driver);
  await waitFor(
    "the editor",
    () => driver.executeScript("return !!document.querySelector('.editor .cm-content')"),
    10_000,
  );
  if (starter === "keep") return;
  const empty = await driver.findElements(By.css('[data-starter="empty"]'));
  if (empty.length === 0) return;
  await empty[0].click();
  await waitFor(
    "the starter choice to go",
    async () => (await driver.findElements(By.css('[data-starter="dialog"]'))).length === 0,
  );
}

/** The editor's text, line by line as it is drawn. */
export const editorText = (driver) =>
  driver.executeScript("return [...document.querySelectorAll('.editor .cm-line')].map((l) => l.textContent).join('\\n')");

/** Waits until the application has gone: its window no longer answers the driver. */
export function waitForExit(driver, ms = 20_000) {
  return waitFor(
    "the application to end",
    async () => {
      try {
        await driver.getTitle();
        return false;
      } catch {
        return true;
      }
    },
    ms,
  );
}

/** The close request a window manager sends when the user closes the main window (test builds only). */
export async function requestClose(driver) {
  // The application may be gone before the driver hears the answer.
  await invokeInPage(driver, "plugin:test|request_close").catch(() => {});
}

/**
 * Stores the page's settings (localStorage keys to JSON values) and loads the page anew with them; the
 * driver's reload returns with the new page loaded, so no later check can see the old one.
 */
export async function reloadWithSettings(driver, settings) {
  await driver.executeScript(
    `for (const [key, value] of Object.entries(arguments[0])) localStorage.setItem(key, JSON.stringify(value));`,
    settings,
  );
  await driver.navigate().refresh();
  await editorReady(driver);
}

/** The page's data folder under a launch's home. */
export const dataDir = (home) => join(home, "data", "it.korvanta.vellicor");

/** What the page last wrote to one of its store files, or null while there is nothing readable. */
export function storedState(home, file = "state.json") {
  const path = join(dataDir(home), file);
  if (!existsSync(path)) return null;
  try {
    return JSON.parse(readFileSync(path, "utf8")).state;
  } catch {
    return null; // caught between the plugin's rename and our read
  }
}

/** The X clipboard, as another application sees it. */
export const clipboard = {
  read: () => {
    try {
      return execFileSync("xclip", ["-o", "-selection", "clipboard"], {
        encoding: "utf8",
        stdio: ["ignore", "pipe", "ignore"],
      });
    } catch {
      return ""; // nothing on the clipboard yet
    }
  },
  write: (text) =>
    spawnSync("xclip", ["-i", "-selection", "clipboard", "-t", "text/plain;charset=utf-8"], {
      input: text,
      stdio: ["pipe", "ignore", "ignore"],
    }),
};

/**
 * The native dialogs' test seam under `home`: `answer(...)` queues what the next dialogs answer,
 * `pending()` is what is still queued, `asked()` every dialog asked for so far ({ dialog, args }).
 */
export function dialogSeam(home) {
  const answers = join(home, "answers.json");
  const log = join(home, "dialogs.log");
  writeFileSync(answers, "[]");
  return {
    env: { VELLICOR_TEST_DIALOG_ANSWERS: answers, VELLICOR_TEST_DIALOG_LOG: log },
    answer: (...list) => writeFileSync(answers, JSON.stringify(list)),
    pending: () => JSON.parse(readFileSync(answers, "utf8")),
    asked: () =>
      existsSync(log)
        ? readFileSync(log, "utf8")
            .split("\n")
            .filter(Boolean)
            .map((line) => JSON.parse(line))
        : [],
  };
}

/**
 * Starts a window manager (openbox) on the display and waits until it manages the screen; answers a
 * function that stops it. Only a window manager turns Alt+F4 into a close request and gives the focus
 * to a new window.
 */
export async function windowManager() {
  const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  const gone = new Promise((ok) => wm.once("exit", ok));
  // Its own window, which it makes once it manages the screen.
  const running = () => spawnSync("xdotool", ["search", "--classname", "openbox"], { stdio: "ignore" }).status === 0;
  await waitFor("the window manager", () => wm.exitCode === null && running(), 10_000);
  return async () => {
    wm.kill("SIGTERM");
    await gone;
  };
}

/** Types text through the X server, as the keyboard does: every key goes to the focused window. */
export const typeKeys = (text, delayMs = 10) => execFileSync("xdotool", ["type", "--delay", String(delayMs), text]);
