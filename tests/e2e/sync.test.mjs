import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import {
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  realpathSync,
  rmSync,
  symlinkSync,
  truncateSync,
  utimesSync,
  writeFileSync,
} from "node:fs";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { By, Key } from "selenium-webdriver";
import {
  clipboard,
  dataDir,
  editorReady,
  editorText,
  element,
  invokeInPage,
  launch,
  pageReady,
  seedData,
  tempHomes,
  waitFor,
  waitForEqual,
} from "./harness.mjs";
import { startFakeGoogle } from "./fakeGoogle.mjs";
import { codeOf } from "./shareCodes.mjs";

const SYNC_FILE = "vellicor.vlsync";
const folders = tempHomes("vl-e2e-sync-");
const scratch = folders.make();
after(folders.remove);

let counter = 0;
const fresh = (name) => {
  const dir = join(scratch, `${name}-${++counter}`);
  mkdirSync(dir, { recursive: true });
  return dir;
};

/** A private Secret Service for the run, alive until stopped; answers its bus address and a stop. */
async function startSecretService(...mode) {
  const script = resolve("scripts/with-secret-service.sh");
  const proc = spawn("sh", [script, ...mode, "sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec sleep infinity'], {
    detached: true,
    stdio: ["ignore", "pipe", "inherit"],
  });
  let out = "";
  proc.stdout.on("data", (d) => (out += d));
  const address = await waitFor("the Secret Service", () => out.includes("\n") && out.trim(), 20_000);
  return { address, stop: () => process.kill(-proc.pid, "SIGTERM") };
}

// Each device has a secret store of its own, kept across its restarts.
const services = [];
after(() => services.forEach((s) => s.stop()));
async function newDevice(library) {
  const secrets = await startSecretService();
  services.push(secrets);
  return { home: homeWith(library), bus: secrets.address };
}

/** The store file of the given home as the program last wrote it, or null. */
function stored(home, name) {
  try {
    return JSON.parse(readFileSync(join(dataDir(home), name), "utf8")).state;
  } catch {
    return null;
  }
}

const block = (id, title) => ({ id, kind: "snippet", title, content: `${title} text`, version: 1 });

/** A home whose documents are given, so that no starter blocks get in the way. */
function homeWith(library) {
  const home = fresh("home");
  const state = { tabs: [{ id: "t", title: "T", content: "", vars: {}, anchors: [] }], activeId: "t", library, libFolders: [], nodes: [] };
  seedData(home, { "state.json": state });
  return home;
}

/** Starts the program with dialog answers; answers the app with a few sync helpers. */
async function start({ home, bus }, { answers = [], env = {} } = {}) {
  const answerFile = join(fresh("answers"), "answers.json");
  writeFileSync(answerFile, JSON.stringify(answers));
  const app = await launch({
    home,
    env: { DBUS_SESSION_BUS_ADDRESS: bus, VELLICOR_TEST_DIALOG_ANSWERS: answerFile, ...env },
  });
  const { driver } = app;
  await pageReady(driver);
  // The settings dialog scrolls: bring the control into view first, as a user would.
  const click = async (css) => {
    const el = await element(driver, css, 10_000);
    await waitFor(`${css} to be enabled`, () => el.isEnabled(), 10_000);
    // Panels above may still grow as their own probes answer: click where the control has come to rest.
    let last = "";
    await waitFor(`${css} to come to rest`, async () => {
      const rect = await driver.executeScript(
        "arguments[0].scrollIntoView({ block: 'center' }); return JSON.stringify(arguments[0].getBoundingClientRect())",
        el,
      );
      const still = rect === last;
      last = rect;
      return still;
    });
    await el.click();
  };
  const text = (css) =>
    driver.executeScript(`return document.querySelector(arguments[0])?.textContent ?? null`, css);
  const lastSync = () => driver.executeScript(`return document.querySelector('[data-sync="status"]')?.dataset.last ?? ""`);
  return {
    ...app,
    click,
    text,
    lastSync,
    openSync: async () => {
      await click(".app-menu-btn");
      await click('[data-id="settings"]');
      await click('[data-settings-tab="sync"]');
      await element(driver, '[data-setting="sync"]');
    },
    titles: async () => (stored(home, "state.json")?.library ?? []).map((b) => b.title).sort(),
    /** Runs one cycle from the button and waits for its end. */
    syncNow: async () => {
      const before = await lastSync();
      await click('[data-sync="now"]');
      await waitFor("the cycle's end", async () => (await lastSync()) !== before, 10_000);
    },
    /** Sets up a new key and answers it as the tab shows it. */
    newKey: async () => {
      await click('[data-sync="newKey"]');
      try {
        return await (await element(driver, '[data-sync="key"]', 15_000)).getAttribute("value");
      } catch (e) {
        const shown = await driver.executeScript("return document.querySelector('[data-setting=sync]')?.textContent");
        const log = JSON.stringify([await invokeInPage(driver, "keychain_available"), await invokeInPage(driver, "keychain_get", { id: "sync-key" })]);
        throw new Error(`${e.message}; the tab shows: ${shown} ${log}`);
      }
    },
    useKey: async (key) => {
      await (await element(driver, '[data-sync="pasteKey"]')).sendKeys(key);
      await click('[data-sync="useKey"]');
      await element(driver, '[data-sync="id"]');
    },
    /** Imports a block as a user does: its share code pasted into the library's search field. */
    importBlock: async (id, title) => {
      clipboard.write(await codeOf("VLS1.", { v: 1, kind: "snippet", id, title, content: `${title} text`, version: 1 }));
      await click(".lib-panel .search");
      await driver.actions().keyDown(Key.CONTROL).sendKeys("v").keyUp(Key.CONTROL).perform();
      await driver.actions().clear();
      await click("[data-dialog=import] [data-action=import]");
    },
  };
}

describe("sync through a folder", () => {
  const folder = fresh("cloud");
  const file = join(folder, SYNC_FILE);
  let devA, devB, key;
  before(async () => {
    devA = await newDevice([block("b1", "Greeting")]);
    devB = await newDevice([]);
  });

  it("carries a block from one device to the other and a deletion back", async () => {
    const a = await start(devA, { answers: [{ dialog: "open", answer: folder }] });
    try {
      await a.openSync();
      key = await a.newKey();
      assert.match(key, /^[A-Za-z0-9_-]{43}$/);
      await a.click('[data-sync="choose"]');
      await waitFor("the first cycle", () => a.lastSync(), 10_000);
      assert.ok(existsSync(file));
      assert.equal(JSON.parse(readFileSync(file, "utf8")).format, "vellicor-sync");
      assert.doesNotMatch(readFileSync(file, "utf8"), /Greeting/);
    } finally {
      await a.stop();
    }

    const b = await start(devB, { answers: [{ dialog: "open", answer: folder }] });
    try {
      await b.openSync();
      await b.useKey(key);
      await b.click('[data-sync="choose"]');
      await waitForEqual("the block on B", () => b.titles(), ["Greeting"], 10_000);
      await waitFor("B's agreed state", () => stored(devB.home, "sync.json")?.base);
    } finally {
      await b.stop();
    }

    // B deletes the block while offline; its next start carries the deletion to the file.
    const state = stored(devB.home, "state.json");
    state.library = [];
    seedData(devB.home, { "state.json": state });
    const written = readFileSync(file, "utf8");
    // What a write killed an hour ago left in the folder: its next write clears it, and nothing else.
    const leftover = join(folder, `.${SYNC_FILE}.vellicor-99999-0.tmp`);
    const theirs = join(folder, `.${SYNC_FILE}.swp`);
    for (const f of [leftover, theirs]) {
      writeFileSync(f, "x".repeat(1 << 20));
      utimesSync(f, new Date(Date.now() - 3_600_000), new Date(Date.now() - 3_600_000));
    }
    const b2 = await start(devB);
    try {
      await waitFor("B's cycle at start", () => readFileSync(file, "utf8") !== written, 10_000);
      await waitFor("the killed write's leftover to go", () => !existsSync(leftover), 10_000);
      assert.ok(existsSync(theirs), "another program's file stays");
      rmSync(theirs);
    } finally {
      await b2.stop();
    }

    const a2 = await start(devA);
    try {
      await a2.openSync();
      await waitForEqual("the deletion on A", () => a2.titles(), [], 10_000);
      // Nothing changed on either side since: the file keeps its bytes.
      await waitFor("A's settled state", async () => (await a2.text('[data-sync="status"]')) && !(await a2.text('[data-sync="error"]')));
      const settled = readFileSync(file);
      await a2.syncNow();
      await a2.syncNow();
      assert.deepEqual(readFileSync(file), settled);
      assert.equal(await a2.text('[data-sync="error"]'), null);
      const config = JSON.stringify(stored(devA.home, "sync.json"));
      assert.ok(!config.includes(key), "the key stays out of sync.json");
    } finally {
      await a2.stop();
    }
  });

  it("never merges an older copy put back as deletions, and replaces it only when asked", async () => {
    const cloud = fresh("rollback");
    const path = join(cloud, SYNC_FILE);
    const devX = await newDevice([block("x1", "X item")]);
    const devY = await newDevice([]);
    const x = await start(devX, { answers: [{ dialog: "open", answer: cloud }] });
    let shared;
    try {
      await x.openSync();
      shared = await x.newKey();
      await x.click('[data-sync="choose"]');
      await waitFor("the first cycle", () => x.lastSync(), 10_000);
    } finally {
      await x.stop();
    }
    const y = await start(devY, { answers: [{ dialog: "open", answer: cloud }] });
    try {
      await y.openSync();
      await y.useKey(shared);
      await y.click('[data-sync="choose"]');
      await waitForEqual("the block on the second device", () => y.titles(), ["X item"], 10_000);
      await waitFor("its agreed state", () => stored(devY.home, "sync.json")?.base);
    } finally {
      await y.stop();
    }

    const old = readFileSync(path);
    const y2 = await start(devY, { answers: [{ dialog: "message", answer: "Replace" }] });
    try {
      await y2.importBlock("y-item-0001", "Y item");
      await waitForEqual("the imported block", () => y2.titles(), ["X item", "Y item"], 10_000);
      await waitFor("the cycle after the change", () => !readFileSync(path).equals(old), 20_000);

      writeFileSync(path, old);
      await y2.openSync();
      await y2.click('[data-sync="now"]');
      await waitForEqual(
        "the text about the older file",
        () => y2.text('[data-sync="error"] p'),
        "The sync file is older than the state this device last synced, or it does not descend from it (a restored backup, a copy put back, or a device with an older version of Vellicor). Nothing was merged, so nothing was deleted. You can replace the file with the state of this device.",
        10_000,
      );
      assert.deepEqual(readFileSync(path), old, "the old copy is not merged into a new file");
      assert.deepEqual(await y2.titles(), ["X item", "Y item"]);
      assert.equal(await y2.text('[data-sync="force"]'), "Replace file with this state …");
      await y2.click('[data-sync="force"]');
      await waitFor("the replaced file", () => !readFileSync(path).equals(old), 10_000);
      await waitFor("the text to go", async () => (await y2.text('[data-sync="error"]')) === null, 10_000);
      assert.deepEqual(await y2.titles(), ["X item", "Y item"]);
    } finally {
      await y2.stop();
    }

    // The first device, whose last agreement came before all of this, takes the new block in.
    const x2 = await start(devX);
    try {
      await waitForEqual("the new block on the first device", () => x2.titles(), ["X item", "Y item"], 10_000);
      await x2.openSync();
      await x2.syncNow();
      assert.equal(await x2.text('[data-sync="error"]'), null);
    } finally {
      await x2.stop();
    }
  });

  it("shows a newer file's text without offering to replace it", async () => {
    const newer = fresh("newer");
    writeFileSync(join(newer, SYNC_FILE), JSON.stringify({ format: "vellicor-sync", v: 2, salt: "AA==", iv: "AA==", data: "AA==" }));
    const before = readFileSync(join(newer, SYNC_FILE));
    const app = await start(await newDevice([block("b2", "Kept")]), { answers: [{ dialog: "open", answer: newer }] });
    try {
      await app.openSync();
      await app.useKey(key);
      await app.click('[data-sync="choose"]');
      await waitForEqual(
        "the newer text",
        () => app.text('[data-sync="error"] p'),
        "The sync file comes from a newer version. Please update Vellicor.",
        10_000,
      );
      assert.equal((await app.driver.findElements(By.css('[data-sync="force"]'))).length, 0);
      assert.deepEqual(readFileSync(join(newer, SYNC_FILE)), before);
      assert.deepEqual(await app.titles(), ["Kept"]);
    } finally {
      await app.stop();
    }
  });

  it("replaces a file sealed with another key only after the warning", async () => {
    const app = await start(await newDevice([block("b3", "Other device")]), {
      answers: [
        { dialog: "open", answer: folder },
        { dialog: "message", answer: "Replace" },
      ],
    });
    try {
      await app.openSync();
      await app.newKey();
      await app.click('[data-sync="choose"]');
      await element(app.driver, '[data-sync="force"]', 10_000);
      assert.match(await app.text('[data-sync="error"] p'), /sync key/);
      const sealed = readFileSync(file, "utf8");
      await app.click('[data-sync="force"]');
      await waitFor("the replaced file", () => readFileSync(file, "utf8") !== sealed, 10_000);
      await waitFor("the error to go", async () => (await app.text('[data-sync="error"]')) === null);
      await app.syncNow();
      assert.equal(await app.text('[data-sync="error"]'), null, "this device reads what it wrote");
    } finally {
      await app.stop();
    }
    const a = await start(devA);
    try {
      await a.openSync();
      await waitFor("the key failure on the first device", async () => (await a.text('[data-sync="error"] p'))?.includes("sync key"), 10_000);
    } finally {
      await a.stop();
    }
  });
});

/** The program's own process under `home`, not its web processes; null once it has gone. */
function programPid(home) {
  const bin = realpathSync(resolve(process.env.VELLICOR_BIN ?? "build/src/vellicor"));
  const data = `XDG_DATA_HOME=${join(home, "data")}`;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) !== bin) continue;
      if (readFileSync(`/proc/${name}/environ`, "utf8").split("\0").includes(data)) return Number(name);
    } catch {
      // gone meanwhile, or not ours to look at
    }
  }
  return null;
}

/** Adds blocks to a device's saved documents, as if made there while it was closed. */
function addOffline(device, ...blocks) {
  const state = stored(device.home, "state.json");
  state.library.push(...blocks);
  seedData(device.home, { "state.json": state });
}

const savedTitles = (home) => (stored(home, "state.json")?.library ?? []).map((b) => b.title).sort();

/** A first device on `cloud` with a new key; answers the key. */
async function connect(device, cloud) {
  const app = await start(device, { answers: [{ dialog: "open", answer: cloud }] });
  try {
    await app.openSync();
    const key = await app.newKey();
    await app.click('[data-sync="choose"]');
    await waitFor("the first cycle", () => stored(device.home, "sync.json")?.base, 10_000);
    return key;
  } finally {
    await app.stop();
  }
}

/** Another device on `cloud` with the first one's key, once it holds `titles`. */
async function joinWith(device, cloud, key, titles) {
  const app = await start(device, { answers: [{ dialog: "open", answer: cloud }] });
  try {
    await app.openSync();
    await app.useKey(key);
    await app.click('[data-sync="choose"]');
    await waitForEqual("the blocks taken in", () => app.titles(), titles, 10_000);
    await waitFor("the agreed state", () => stored(device.home, "sync.json")?.base, 10_000);
  } finally {
    await app.stop();
  }
}

/** Starts a device and waits until its start-up cycle has written the file and agreed on it. */
async function cycleAtStart(device, path) {
  const before = readFileSync(path, "utf8");
  const app = await start(device);
  try {
    await waitFor(
      "the written and agreed file",
      () => {
        const text = readFileSync(path, "utf8");
        return text !== before && stored(device.home, "sync.json")?.lastText === text;
      },
      20_000,
    );
  } finally {
    await app.stop();
  }
}

describe("sync when devices crash, fork or disagree", () => {
  for (const signal of ["SIGTERM", "SIGKILL"]) {
    it(`keeps what a cycle took in when the program gets ${signal} as the base is written`, async () => {
      const cloud = fresh("crash");
      const path = join(cloud, SYNC_FILE);
      const devA = await newDevice([block("c1", "First")]);
      const devB = await newDevice([]);
      const key = await connect(devA, cloud);
      await joinWith(devB, cloud, key, ["First"]);
      addOffline(devA, block("c2", "Second"));
      await cycleAtStart(devA, path);

      const b = await start(devB);
      try {
        const pid = await waitFor("the program", () => programPid(devB.home));
        await waitFor(
          "the base that takes the new block in",
          () => stored(devB.home, "sync.json")?.base?.library?.some((x) => x.title === "Second"),
          20_000,
        );
        process.kill(pid, signal);
        await waitFor("the program to end", () => programPid(devB.home) === null);
      } finally {
        await b.stop();
      }
      assert.deepEqual(savedTitles(devB.home), ["First", "Second"], "the documents are not behind the base");

      const b2 = await start(devB);
      try {
        await b2.openSync();
        await b2.syncNow();
        assert.deepEqual(await b2.titles(), ["First", "Second"]);
      } finally {
        await b2.stop();
      }
      const a = await start(devA);
      try {
        await a.openSync();
        await a.syncNow();
        assert.deepEqual(await a.titles(), ["First", "Second"]);
      } finally {
        await a.stop();
      }
    });
  }

  it("merges two devices that wrote on one agreed state, and deletes nothing without a word", async () => {
    const cloud = fresh("fork");
    const path = join(cloud, SYNC_FILE);
    const devA = await newDevice([block("s1", "Shared")]);
    const devB = await newDevice([]);
    const key = await connect(devA, cloud);
    await joinWith(devB, cloud, key, ["Shared"]);
    const r1 = readFileSync(path);
    // A writes on top of R1 ...
    addOffline(devA, block("fa", "A new"));
    await cycleAtStart(devA, path);
    // ... and so does B, whose folder still held R1 when it wrote.
    writeFileSync(path, r1);
    addOffline(devB, block("fb", "B new"));
    await cycleAtStart(devB, path);

    const both = ["A new", "B new", "Shared"];
    const a = await start(devA);
    try {
      await a.openSync();
      await waitForEqual("both new blocks on A", () => a.titles(), both, 20_000);
      await waitForEqual(
        "the word about it",
        () => a.text('[data-sync="forked"]'),
        "Another device wrote the sync file at the same time as this one. Both states were merged, and nothing was deleted that only one of the devices knew of, so items deleted on one of them may be back.",
      );
      assert.equal(await a.text('[data-sync="error"]'), null);
    } finally {
      await a.stop();
    }
    const b = await start(devB);
    try {
      await b.openSync();
      await waitForEqual("both new blocks on B", () => b.titles(), both, 20_000);
      await b.syncNow();
      assert.equal(await b.text('[data-sync="error"]'), null);
      assert.deepEqual(await b.titles(), both);
    } finally {
      await b.stop();
    }
  });

  it("keeps the order of the puller's tabs when the other device makes a folder", async () => {
    const cloud = fresh("tabs");
    const path = join(cloud, SYNC_FILE);
    const devA = await newDevice([]);
    const devB = await newDevice([]);
    const filed = (n) => ({ id: `t${n}`, nodeId: `n${n}`, title: `Prompt ${n}`, content: `${n}`, vars: {}, anchors: [] });
    const node = (n) => ({ id: `n${n}`, parentId: "p", kind: "prompt", name: "", tabId: `t${n}` });
    seedData(devB.home, {
      "state.json": {
        tabs: [filed(1), filed(2), filed(3), { id: "loose", title: "Loose", content: "", vars: {}, anchors: [] }],
        activeId: "t3",
        library: [],
        libFolders: [],
        nodes: [{ id: "p", parentId: null, kind: "project", name: "Project" }, node(1), node(2), node(3)],
      },
    });
    const key = await connect(devB, cloud);
    await joinWith(devA, cloud, key, []);
    const onA = stored(devA.home, "state.json");
    onA.nodes.push({ id: "g", parentId: "p", kind: "folder", name: "Folder" });
    seedData(devA.home, { "state.json": onA });
    await cycleAtStart(devA, path);

    const b = await start(devB);
    try {
      await b.openSync();
      await b.syncNow();
      await waitFor("the folder on B", () => stored(devB.home, "state.json")?.nodes.some((n) => n.id === "g"), 20_000);
      assert.deepEqual(
        stored(devB.home, "state.json").tabs.map((t) => t.id),
        ["t1", "t2", "t3", "loose"],
      );
    } finally {
      await b.stop();
    }
  });

  it("keeps the keys typed while a cycle merges another device's change, with the caret where it was", async () => {
    const cloud = fresh("typing");
    const path = join(cloud, SYNC_FILE);
    const devA = await newDevice([block("t1", "Small")]);
    const secrets = await startSecretService();
    services.push(secrets);
    const home = fresh("home");
    seedData(home, {
      "state.json": {
        tabs: [{ id: "t", nodeId: "n", title: "Prompt", content: "Start", vars: {}, anchors: [] }],
        activeId: "t",
        library: [],
        libFolders: [],
        nodes: [
          { id: "p", parentId: null, kind: "project", name: "Project" },
          { id: "n", parentId: "p", kind: "prompt", name: "", tabId: "t" },
        ],
      },
    });
    const devB = { home, bus: secrets.address };
    const key = await connect(devA, cloud);
    await joinWith(devB, cloud, key, ["Small"]);
    // A large change that hardly compresses, so that the cycle that takes it in runs a while.
    addOffline(devA, { ...block("t2", "Large"), content: randomBytes(24_000_000).toString("base64") });
    await cycleAtStart(devA, path);

    const b = await start(devB);
    try {
      const { driver } = b;
      await editorReady(driver);
      const hasLarge = () =>
        driver.executeScript("return document.querySelector('.lib-panel')?.textContent.includes('Large') ?? false");
      await waitFor("the start-up cycle", () => stored(home, "sync.json")?.lastText);
      assert.equal(await hasLarge(), false);
      await (await element(driver, ".editor .cm-content")).click();
      await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).perform();
      await driver.executeScript("window.dispatchEvent(new Event('focus'))");
      // Typed at a steady pace until the change has landed.
      let typed = "";
      while (!(await hasLarge())) {
        const ch = String.fromCharCode(97 + (typed.length % 26));
        await driver.actions().sendKeys(ch).pause(30).perform();
        typed += ch;
        assert.ok(typed.length < 2_000, "the change never landed");
      }
      // Settled: what the editor shows is what the documents keep.
      const settled = await waitFor("the editor and the saved prompt to agree", async () => {
        const shown = await editorText(driver);
        return stored(home, "state.json")?.tabs.find((t) => t.id === "t")?.content === shown && shown;
      });
      assert.equal(settled, `Start${typed}`);
    } finally {
      await b.stop();
    }
  });

  it("keeps a copy of a wrong-typed sync.json or team.json, says so, and deletes nothing", async () => {
    const cloud = fresh("faulty");
    const path = join(cloud, SYNC_FILE);
    const devA = await newDevice([block("w1", "Kept")]);
    await connect(devA, cloud);
    const r1 = readFileSync(path);
    addOffline(devA, block("w2", "Later"));
    await cycleAtStart(devA, path);
    // The count of the agreed clock written as a text, and the old copy put back.
    const config = stored(devA.home, "sync.json");
    config.revision.clock = Object.fromEntries(Object.entries(config.revision.clock).map(([d, n]) => [d, String(n)]));
    seedData(devA.home, { "sync.json": config, "team.json": { root: 5, creator: "x" } });
    writeFileSync(path, r1);

    const a = await start(devA);
    try {
      await waitFor("the cycle", () => !readFileSync(path).equals(r1), 20_000);
      await waitForEqual("the copies", () => ["sync.json.orig", "team.json.orig"].filter((f) => existsSync(join(dataDir(devA.home), f))), [
        "sync.json.orig",
        "team.json.orig",
      ]);
      const shown = await a.driver.executeScript("return document.body.textContent");
      assert.match(shown, /The original was kept as sync\.json\.orig\./);
      assert.match(shown, /The original was kept as team\.json\.orig\./);
      assert.deepEqual(await a.titles(), ["Kept", "Later"]);
      await a.openSync();
      await a.syncNow();
      assert.deepEqual(await a.titles(), ["Kept", "Later"]);
    } finally {
      await a.stop();
    }
  });

  it("takes another device's key when the file is sealed with it, before any replacing", async () => {
    const cloud = fresh("otherKey");
    const devA = await newDevice([block("k1", "From A")]);
    const devB = await newDevice([block("k2", "From B")]);
    const key = await connect(devA, cloud);
    const b = await start(devB, { answers: [{ dialog: "open", answer: cloud }] });
    try {
      await b.openSync();
      const own = await b.newKey();
      assert.notEqual(own, key);
      await b.click('[data-sync="choose"]');
      await waitFor("the key failure", async () => (await b.text('[data-sync="error"] p'))?.includes("Enter the sync key of the device that wrote the file"), 10_000);
      await b.useKey(key);
      await waitForEqual("both blocks on B", () => b.titles(), ["From A", "From B"], 10_000);
      await waitFor("the error to go", async () => (await b.text('[data-sync="error"]')) === null, 10_000);
      await waitFor("the agreed state", () => stored(devB.home, "sync.json")?.base);
    } finally {
      await b.stop();
    }
    const a = await start(devA);
    try {
      await a.openSync();
      await waitForEqual("B's block on A", () => a.titles(), ["From A", "From B"], 10_000);
    } finally {
      await a.stop();
    }
  });

  it("says what stands in the sync file's place", async () => {
    const cloud = fresh("what");
    const path = join(cloud, SYNC_FILE);
    const outside = join(fresh("outside"), "elsewhere.vlsync");
    const device = await newDevice([block("q1", "Q")]);
    const app = await start(device, { answers: [{ dialog: "open", answer: cloud }] });
    const notFile =
      "In this folder, the name of the sync file is taken by something that is not a plain file (a folder, a link or a special file). Vellicor neither reads nor replaces it: remove it, or choose another folder.";
    const cases = [
      ["a folder", () => mkdirSync(path), notFile],
      ["a FIFO", () => execFileSync("mkfifo", [path]), notFile],
      ["a link leading outside", (good) => (writeFileSync(outside, good), symlinkSync(outside, path)), notFile],
      [
        "a 1 GB sparse file",
        () => (writeFileSync(path, ""), truncateSync(path, 1 << 30)),
        "The file with the name of the sync file in this folder is larger than 64 MiB, larger than any sync file of Vellicor. It is neither read nor replaced.",
      ],
      [
        "a sync file whose data is cut in half",
        (good) => {
          const f = JSON.parse(good);
          f.data = f.data.slice(0, Math.floor(f.data.length / 8) * 4);
          writeFileSync(path, JSON.stringify(f));
        },
        "The sync file is damaged or incomplete and cannot be read. You can replace it with the state of this device.",
      ],
      [
        "a file that is not UTF-8 text",
        () => writeFileSync(path, Buffer.from([0x7b, 0xe9, 0x7d])),
        "A file with the name of the sync file is in this folder, but it was not created by Vellicor.",
      ],
    ];
    try {
      await app.openSync();
      await app.newKey();
      await app.click('[data-sync="choose"]');
      await waitFor("the first cycle", () => stored(device.home, "sync.json")?.base, 10_000);
      const good = readFileSync(path, "utf8");
      for (const [name, make, text] of cases) {
        rmSync(path, { recursive: true, force: true });
        make(good);
        await app.click('[data-sync="now"]');
        await waitForEqual(name, () => app.text('[data-sync="error"] p'), text, 10_000);
        // Put right, the next cycle clears the text.
        rmSync(path, { recursive: true, force: true });
        writeFileSync(path, good);
        await app.click('[data-sync="now"]');
        await waitFor(`the text to go after ${name}`, async () => (await app.text('[data-sync="error"]')) === null, 10_000);
      }
      assert.deepEqual(await app.titles(), ["Q"]);
    } finally {
      await app.stop();
    }
  });
});

describe("sync through Google Drive", () => {
  let google;
  before(async () => (google = await startFakeGoogle()));
  after(() => google?.close());

  it("signs in through the loopback page, keeps the file in appDataFolder and revokes on stop", async () => {
    const device = await newDevice([block("g1", "Drive block")]);
    const home = device.home;
    const openerLog = join(fresh("opener"), "opener.log");
    const app = await start(device, {
      env: {
        VELLICOR_TEST_GOOGLE_BASE: google.base,
        VELLICOR_TEST_GOOGLE_CLIENT_ID: "test-client",
        VELLICOR_TEST_GOOGLE_CLIENT_SECRET: "test-secret",
        VELLICOR_TEST_HTTP_SCOPE: `${google.base}/*`,
        VELLICOR_TEST_OPENER_LOG: openerLog,
      },
    });
    try {
      await app.openSync();
      await app.newKey();
      await app.click('[data-sync="drive"]');
      const opened = await waitFor("the consent page", () => existsSync(openerLog) && readFileSync(openerLog, "utf8").trim(), 10_000);
      const page = await google.consent(JSON.parse(opened.split("\n")[0]).url);
      assert.match(page, /Signed in\./);
      await waitFor("the file in appDataFolder", () => google.files.size === 1, 10_000);
      const [f] = google.files.values();
      assert.deepEqual([f.name, f.parents], [SYNC_FILE, ["appDataFolder"]]);
      assert.equal(JSON.parse(f.text).format, "vellicor-sync");
      await waitForEqual("the account", () => app.text('[data-sync="where"]'), "Google Drive: ada@example.org");

      const config = readFileSync(join(dataDir(home), "sync.json"), "utf8");
      for (const secret of [google.tokens.refresh, google.tokens.access]) assert.ok(!config.includes(secret));
      const held = await invokeInPage(app.driver, "keychain_get", { id: "sync-google" });
      assert.equal(JSON.parse(held.value).refresh, google.tokens.refresh);

      await app.click('[data-sync="stop"]');
      await element(app.driver, '[data-sync="choose"]');
      const revoke = await waitFor("the revocation", () => google.log.find((r) => r.path === "/revoke"));
      assert.equal(revoke.body, `token=${google.tokens.refresh}`);
      assert.equal(revoke.query.size, 0, "the token stays out of the address");
      assert.deepEqual(await invokeInPage(app.driver, "keychain_get", { id: "sync-google" }), { ok: true, value: null });
      assert.equal(google.files.size, 1, "stop deletes nothing");
    } finally {
      await app.stop();
    }
  });

  it("shows the general failure text when Drive answers 500", async () => {
    const openerLog = join(fresh("opener"), "opener.log");
    const app = await start(await newDevice([]), {
      env: {
        VELLICOR_TEST_GOOGLE_BASE: google.base,
        VELLICOR_TEST_GOOGLE_CLIENT_ID: "test-client",
        VELLICOR_TEST_GOOGLE_CLIENT_SECRET: "test-secret",
        VELLICOR_TEST_HTTP_SCOPE: `${google.base}/*`,
        VELLICOR_TEST_OPENER_LOG: openerLog,
      },
    });
    try {
      await app.openSync();
      await app.newKey();
      google.failures.push({ method: "GET", path: "/drive/v3/files", status: 500 });
      await app.click('[data-sync="drive"]');
      const opened = await waitFor("the consent page", () => existsSync(openerLog) && readFileSync(openerLog, "utf8").trim(), 10_000);
      await google.consent(JSON.parse(opened.split("\n")[0]).url);
      await waitForEqual("the failure text", () => app.text('[data-sync="error"] p'), "The folder is not reachable or not writable.", 10_000);
    } finally {
      await app.stop();
    }
  });
});

// The keychain commands exactly as the sync store calls them.
describe("the keychain as sync uses it", () => {
  const cases = [
    ["a long id", { id: "x".repeat(65), secret: "s" }, "ungültige Kennung"],
    ["an id with a dot", { id: "sync.key", secret: "s" }, "ungültige Kennung"],
    ["an empty secret", { id: "sync-key", secret: "" }, "ungültiger Inhalt"],
    ["a secret over 2000 bytes", { id: "sync-key", secret: "ü".repeat(1001) }, "ungültiger Inhalt"],
  ];

  it("stores, reads and deletes under the sync ids and refuses bad ids and secrets", async () => {
    const app = await start(await newDevice([]));
    const call = (cmd, args) => invokeInPage(app.driver, cmd, args);
    try {
      assert.deepEqual(await call("keychain_available"), { ok: true, value: true });
      assert.deepEqual(await call("keychain_get", { id: "sync-google" }), { ok: true, value: null });
      const secret = "a".repeat(2000);
      assert.deepEqual(await call("keychain_set", { id: "sync-google", secret }), { ok: true, value: null });
      assert.deepEqual(await call("keychain_get", { id: "sync-google" }), { ok: true, value: secret });
      assert.deepEqual(await call("keychain_delete", { id: "sync-google" }), { ok: true, value: null });
      assert.deepEqual(await call("keychain_get", { id: "sync-google" }), { ok: true, value: null });
      for (const [name, args, error] of cases) {
        assert.deepEqual(await call("keychain_set", args), { ok: false, error }, name);
      }
      assert.deepEqual(await call("keychain_get", { id: "" }), { ok: false, error: "ungültige Kennung" });
    } finally {
      await app.stop();
    }
  });

  it("answers false, and the tab keeps the key for the run, where no Secret Service runs", async () => {
    const none = await startSecretService("--no-service");
    services.push(none);
    const app = await start({ home: homeWith([]), bus: none.address });
    try {
      assert.deepEqual(await invokeInPage(app.driver, "keychain_available"), { ok: true, value: false });
      await app.openSync();
      await app.newKey();
      await element(app.driver, '[data-sync="id"]');
      assert.match(await app.text(".sync-key"), /No keyring available/);
    } finally {
      await app.stop();
    }
  });
});
