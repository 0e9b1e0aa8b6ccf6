// A big store in the real window: its save is written off the page's thread and reaches the shell in
// pieces, read off the shell's main loop, so the editor takes keys while it runs; the file is then whole.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  dataDir,
  editorReady,
  editorText,
  element,
  launch,
  storedState,
  tempHomes,
  waitFor,
} from "./harness.mjs";

// The store-text worker's save jobs, each held until the test lets it through: while one is held, the
// save is under way.
const HOLD_SAVES = `
  const post = Worker.prototype.postMessage;
  const held = (window.__vlHeldSaves = []);
  Worker.prototype.postMessage = function (message, transfer) {
    if (message && message.kind === "text" && message.file === "state.json")
      held.push(() => post.call(this, message, transfer));
    else post.call(this, message, transfer);
  };`;

const BLOCKS = 20_000;
const block = (i) => ({
  id: `b${i}`,
  kind: "snippet",
  title: `Block ${i} «${"é".repeat(i % 3)}» 🎉`,
  content: `${"x".repeat(400)} ${i}`,
  version: 1,
});

describe("a big store", () => {
  const homes = tempHomes("vl-e2e-bigstore-");
  let home;
  let app;
  let driver;

  before(async () => {
    // About 10 MB: its text goes to the shell in several pieces, each read off the main loop.
    home = homes.make({
      "state.json": {
        tabs: [{ id: "t1", title: "Big", content: "", vars: {}, anchors: [] }],
        activeId: "t1",
        library: Array.from({ length: BLOCKS }, (_, i) => block(i)),
        libFolders: [],
        nodes: [],
      },
    });
    app = await launch({ home });
    driver = app.driver;
    await editorReady(driver);
  });
  after(async () => {
    await app?.stop();
    homes.remove();
  });

  it("takes keys in the editor while it is saved, then is whole on disk", async () => {
    await driver.executeScript(HOLD_SAVES);
    await (await element(driver, ".editor .cm-content")).click();
    await driver.actions().sendKeys("first").perform();
    await waitFor("the save, held", () =>
      driver.executeScript("return window.__vlHeldSaves.length === 1"),
    );

    // The save is under way: the editor still takes what is typed.
    await driver.actions().sendKeys(" then more").perform();
    await waitFor(
      "the typed text",
      async () => (await editorText(driver)).includes("first then more"),
    );
    // The held save and the next, with all that was typed, each let through as it comes.
    const s = await waitFor("the store with the typed text", async () => {
      await driver.executeScript("window.__vlHeldSaves.splice(0).forEach((f) => f())");
      const s = storedState(home);
      return s?.tabs.some((t) => t.content === "first then more") && s;
    });
    assert.equal(s.library.length, BLOCKS);
    assert.deepEqual(s.library[0], block(0));
    assert.deepEqual(s.library[BLOCKS - 1], block(BLOCKS - 1));
    assert.deepEqual(
      s.library.map((b) => b.id),
      Array.from({ length: BLOCKS }, (_, i) => `b${i}`),
    );
    // Written as the store writes every file: indented by two, the whole text parses.
    const text = readFileSync(join(dataDir(home), "state.json"), "utf8");
    assert.match(text, /^\{\n {2}"state": \{\n {4}"tabs": \[/);
  });
});
