// Large imports in the real window: a project file of some megabytes is parsed off the page's thread,
// so the editor takes keys while it is parsed; a long share file shows only its head and still yields
// the code at its end. Native dialogs answer through the test seam.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import {
  dialogSeam,
  editorReady,
  element,
  launch,
  storedState,
  tempHomes,
  waitFor,
} from "./harness.mjs";
import { oneProjectFile, pressOpen } from "./projectFiles.mjs";
import { codeOf } from "./shareCodes.mjs";

// The page's parse workers, with each one's answer held until the test lets it through: while one is
// held, the import is still under way.
const HOLD_WORKERS = `
  const Real = window.Worker;
  const held = (window.__vlHeld = []);
  window.__vlWorkers = 0;
  window.Worker = class extends Real {
    constructor(...args) {
      super(...args);
      window.__vlWorkers++;
    }
    set onmessage(handler) {
      super.onmessage = (e) => held.push(() => handler(e));
    }
  };`;

describe("large imports", () => {
  const homes = tempHomes("vl-e2e-large-");
  let home;
  let app;
  let driver;
  let dialogs;

  before(async () => {
    home = homes.make({});
    dialogs = dialogSeam(home);
    app = await launch({ home, env: dialogs.env });
    driver = app.driver;
    await editorReady(driver);
  });
  after(async () => {
    await app?.stop();
    homes.remove();
  });

  it("finds the code at the end of a share file of a megabyte in short lines, showing only its head", async () => {
    const block = {
      v: 1,
      kind: "snippet",
      id: "large-share-01",
      title: "At the end",
      content: "found",
      version: 1,
    };
    const path = join(home, "long.vlshare");
    writeFileSync(path, `${"a line\n".repeat(140_000)}${await codeOf("VLS1.", block)}\n`);
    dialogs.answer({ dialog: "open", answer: path });
    await (await element(driver, ".lib-import")).click();
    await (
      await element(driver, "[data-dialog=import] [data-action=open-file]")
    ).click();
    await element(driver, "[data-dialog=import] [data-preview=block]");
    const lines = await driver.executeScript(
      "return document.querySelector('[data-dialog=import] textarea').value.split('\\n').length",
    );
    assert.ok(lines <= 1000, `the field shows ${lines} lines`);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
  });

  it("takes keys in the editor while a project file of megabytes is parsed, then opens it whole", async () => {
    const content = "A paragraph of the big project.\n\n".repeat(160_000);
    const path = join(home, "Big.vlproj");
    writeFileSync(path, oneProjectFile(content));
    await driver.executeScript(HOLD_WORKERS);
    dialogs.answer({ dialog: "open", answer: [path] });
    await pressOpen(driver);
    await waitFor("the parsed file, held", () =>
      driver.executeScript("return window.__vlHeld.length === 1"),
    );

    // The import is under way: the editor still takes what is typed.
    await (await element(driver, ".editor .cm-content")).click();
    await driver.actions().sendKeys("typed meanwhile").perform();
    await waitFor("the typed text", () =>
      driver.executeScript(
        "return document.querySelector('.editor .cm-content').textContent.includes('typed meanwhile')",
      ),
    );
    assert.equal(
      storedState(home)?.tabs.some((t) => t.title === "Big") ?? false,
      false,
      "the project is not in yet",
    );

    await driver.executeScript("window.__vlHeld.splice(0).forEach((f) => f())");
    const s = await waitFor("the imported project", () => {
      const s = storedState(home);
      return s?.tabs.some((t) => t.title === "Big") && s;
    });
    assert.equal(s.tabs.find((t) => t.title === "Big").content, content);
    assert.ok(s.tabs.some((t) => t.content === "typed meanwhile"));
    assert.deepEqual(
      s.nodes.map((n) => n.kind),
      ["project", "prompt"],
    );
    assert.equal(
      await driver.executeScript("return window.__vlWorkers"),
      1,
      "one parse worker",
    );
  });
});
