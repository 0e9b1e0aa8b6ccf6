import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  existsSync,
  lstatSync,
  mkdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  symlinkSync,
  truncateSync,
  writeFileSync,
} from "node:fs";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import {
  dataDir,
  editorReady,
  invokeInPage as call,
  launch,
  pageReady,
  requestClose,
  tempHomes,
  waitFor,
  waitForExit,
} from "./harness.mjs";

const stateOf = (text) =>
  JSON.stringify({
    state: {
      tabs: [{ id: "t", title: "Mine", content: text, vars: {}, anchors: [] }],
      activeId: "t",
      library: [],
      libFolders: [],
      nodes: [],
    },
  });

const homes = tempHomes("vl-e2e-store-");
/** A home with its data folder made and empty. */
const newHome = () => homes.make({});

/** What a path holds, in a form that tells any change. */
function snapshot(path) {
  const st = lstatSync(path);
  if (st.isSymbolicLink()) return `link → ${readlinkSync(path)}`;
  if (st.isDirectory()) return "directory";
  if (st.isFIFO()) return "fifo";
  if (st.size > 1 << 20) return `big ${st.size}`;
  return readFileSync(path).toString("base64");
}

/** The stored "state" of a store file, or null while it cannot be read. */
function stored(home, name) {
  try {
    return JSON.parse(readFileSync(join(dataDir(home), name), "utf8")).state;
  } catch {
    return null;
  }
}

const activeText = (home) => {
  const s = stored(home, "state.json");
  return s?.tabs?.find((t) => t.id === s.activeId)?.content ?? null;
};

const toasts = (driver) =>
  driver.executeScript("return [...document.querySelectorAll('.toast')].map((t) => t.textContent)");

describe("store files that cannot be read", () => {
  after(homes.remove);

  const shapes = [
    ["a truncated file", (p) => writeFileSync(p, stateOf("mine").slice(0, 40))],
    ["invalid UTF-8", (p) => writeFileSync(p, Buffer.concat([Buffer.from('{"state":"'), Buffer.from([0xff, 0xfe]), Buffer.from('"}')]))],
    ["a JSON value that is not an object", (p) => writeFileSync(p, "[1, 2, 3]")],
    ["an empty file", (p) => writeFileSync(p, "")],
    ["a file over the size bound", (p) => {
      writeFileSync(p, "");
      truncateSync(p, 256 * 1024 * 1024 + 1);
    }],
    ["a directory", (p) => mkdirSync(p)],
    ["a symbolic link", (p) => {
      const target = `${p}.target`;
      writeFileSync(target, stateOf("elsewhere"));
      symlinkSync(target, p);
    }],
    ["a FIFO", (p) => execFileSync("mkfifo", [p])],
  ];

  for (const [what, make] of shapes) {
    it(`says so for ${what}, takes no work and leaves the file as it was`, async () => {
      const home = newHome();
      const path = join(dataDir(home), "state.json");
      make(path);
      const before = snapshot(path);
      const app = await launch({ home });
      try {
        await pageReady(app.driver);
        const notice = await waitFor("the notice", () =>
          app.driver.executeScript("return document.querySelector('[data-load-error]')?.textContent"),
        );
        assert.match(notice, /could not be loaded/);
        assert.match(notice, /state\.json/);
        assert.equal(await app.driver.executeScript("return !!document.querySelector('.editor')"), false);
        await app.driver.findElement(By.css("body")).sendKeys("typed");
        assert.equal(await app.driver.executeScript("return localStorage.getItem('vellicor.state.json')"), null);
        await requestClose(app.driver);
        await waitForExit(app.driver);
      } finally {
        await app.stop();
      }
      assert.equal(snapshot(path), before);
      assert.equal(existsSync(`${path}.orig`), false);
    });
  }

  it("takes no work when only images.json cannot be read, and starts once it reads again", async () => {
    const home = newHome();
    writeFileSync(join(dataDir(home), "state.json"), stateOf("mine"));
    const images = join(dataDir(home), "images.json");
    writeFileSync(images, '{"state": {');
    const app = await launch({ home });
    try {
      await pageReady(app.driver);
      await waitFor("the notice", () => app.driver.executeScript("return !!document.querySelector('[data-load-error]')"));
      writeFileSync(images, '{"state": {}}');
      await app.driver.findElement(By.css("[data-load-error] button")).click();
      await editorReady(app.driver);
      assert.match(await app.driver.executeScript("return document.querySelector('.editor').textContent"), /mine/);
    } finally {
      await app.stop();
    }
  });
});

describe("stored data that had to be changed on loading", () => {
  let home;
  after(homes.remove);

  it("keeps the original once beside the file and says so once", async () => {
    home = newHome();
    const original = {
      tabs: [{ id: "t", title: "Odd", content: { text: "my words" }, vars: {}, anchors: [] }],
      activeId: "t",
      library: [],
      libFolders: [],
      nodes: [],
    };
    writeFileSync(join(dataDir(home), "state.json"), JSON.stringify({ state: original }));
    let app = await launch({ home });
    try {
      await editorReady(app.driver);
      await waitFor("the copy", () => stored(home, "state.json.orig"));
      assert.deepEqual(stored(home, "state.json.orig"), original);
      const shown = await waitFor("the notice", async () => {
        const found = (await toasts(app.driver)).filter((t) => t.includes("state.json.orig"));
        return found.length > 0 && found;
      });
      assert.equal(shown.length, 1);
      await waitFor("the accepted form", () => typeof stored(home, "state.json")?.tabs?.[0]?.content === "string");
    } finally {
      await app.stop();
    }
    const copy = readFileSync(join(dataDir(home), "state.json.orig"));
    app = await launch({ home });
    try {
      await editorReady(app.driver);
      assert.deepEqual(await toasts(app.driver), []);
    } finally {
      await app.stop();
    }
    assert.deepEqual(readFileSync(join(dataDir(home), "state.json.orig")), copy);
  });
});

describe("stored data that had to be changed on loading, again and again", () => {
  let home;
  after(homes.remove);

  /** Starts on the given bytes of state.json and answers the copy the notice names, once it is written. */
  async function incident(bytes, copy) {
    writeFileSync(join(dataDir(home), "state.json"), bytes);
    const app = await launch({ home });
    try {
      await editorReady(app.driver);
      const shown = await waitFor("the notice", async () => {
        const found = (await toasts(app.driver)).filter((t) => t.includes(copy));
        return found.length > 0 && found;
      });
      assert.equal(shown.length, 1);
      await waitFor("the accepted form", () => {
        const tabs = stored(home, "state.json")?.tabs;
        return Array.isArray(tabs) && tabs.every((t) => typeof t.content === "string");
      });
    } finally {
      await app.stop();
    }
  }

  it("keeps each wrong-typed file byte for byte under a name of its own, with the notice each time", async () => {
    home = newHome();
    // Written by hand, as no program of ours would: the copy must keep even the spacing.
    const first = '{ "state": { "tabs": { "t": "first words" },\n  "activeId": "t" } }\n';
    const second =
      '{"state":{"tabs":[{"id":"t","title":"Again","content":{"text":"second words"},"vars":{},"anchors":[]}],' +
      '"activeId":"t","library":[],"libFolders":[],"nodes":[]}}';
    await incident(first, "state.json.orig");
    await incident(second, "state.json.orig.2");
    assert.equal(readFileSync(join(dataDir(home), "state.json.orig"), "utf8"), first);
    assert.equal(readFileSync(join(dataDir(home), "state.json.orig.2"), "utf8"), second);
  });
});

describe("text the channel cannot carry as it is", () => {
  let home;
  after(homes.remove);

  it("saves a pasted lone surrogate as U+FFFD and reads it back", async () => {
    home = newHome();
    let app = await launch({ home });
    try {
      await editorReady(app.driver);
      await waitFor("the first save", () => activeText(home) !== null);
      await app.driver.executeScript(
        `const target = document.querySelector(".editor .cm-content");
         target.focus();
         const data = new DataTransfer();
         data.setData("text/plain", "pasted\\uD83D");
         target.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));`,
      );
      await waitFor("the text in state.json", () => activeText(home) === "pasted\uFFFD");
      assert.deepEqual(await toasts(app.driver), []);
      const echoed = await call(app.driver, "plugin:event|emit", { event: "test://x", payload: "a\uDC00b" });
      assert.deepEqual(echoed, { ok: true, value: null });
    } finally {
      await app.stop();
    }
    app = await launch({ home });
    try {
      await editorReady(app.driver);
      assert.match(await app.driver.executeScript("return document.querySelector('.editor').textContent"), /pasted\uFFFD/);
    } finally {
      await app.stop();
    }
  });
});

describe("closing the main window", () => {
  after(homes.remove);

  it("asks before a failed save is dropped, stays open on no, and saves at the next close", async () => {
    const home = newHome();
    const answers = join(home, "answers.json");
    const log = join(home, "dialogs.log");
    writeFileSync(answers, JSON.stringify([{ dialog: "message", answer: "Keep open" }]));
    const app = await launch({ home, env: { VELLICOR_TEST_DIALOG_ANSWERS: answers, VELLICOR_TEST_DIALOG_LOG: log } });
    const path = join(dataDir(home), "state.json");
    try {
      await editorReady(app.driver);
      await waitFor("the first save", () => activeText(home) !== null);
      // A folder in the file's place makes every write fail until it goes.
      rmSync(path);
      mkdirSync(path);
      await app.driver.findElement(By.css(".editor .cm-content")).sendKeys("unsaved words");
      await call(app.driver, "plugin:test|request_close");
      await waitFor("the question", () => existsSync(log) && readFileSync(log, "utf8").includes("Close anyway"));
      assert.match(readFileSync(log, "utf8"), /could not be saved/);
      // Still open: the page answered the request by keeping the window.
      await waitFor("the error toast", async () => (await toasts(app.driver)).some((t) => /could not be saved/.test(t)));
      assert.equal(await app.driver.executeScript("return document.title.length > 0"), true);

      rmSync(path, { recursive: true });
      await requestClose(app.driver);
        await waitForExit(app.driver);
    } finally {
      await app.stop();
    }
    assert.equal(activeText(home), "unsaved words");
  });

  it("does not let a page that never answers keep the window open", async () => {
    const home = newHome();
    const app = await launch({ home });
    try {
      await editorReady(app.driver);
      const started = Date.now();
      // The page's thread stays busy, so its close handler never runs.
      await app.driver
        .executeAsyncScript(
          `const done = arguments[0];
           window.__VELLICOR_IPC__.invoke("plugin:test|request_close").then(() => {
             const until = Date.now() + 30000;
             while (Date.now() < until) {}
             done();
           });`,
        )
        .catch(() => {});
      await waitForExit(app.driver, 25_000);
      assert.ok(Date.now() - started < 25_000);
    } finally {
      await app.stop();
    }
  });
});
