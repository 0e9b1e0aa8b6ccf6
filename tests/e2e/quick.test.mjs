// Quick access in the real windows: the global shortcut pressed with xdotool opens the quick window (its page
// loads at that first show), a chosen item with a variable is filled and copied to the X clipboard; every
// press toggles it, with and without a window manager; with background running on, closing the main window
// hides it after its saves are flushed, and every later close asks the page again.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { By, Key } from "selenium-webdriver";
import {
  invokeInPage as call,
  dataDir,
  launch,
  pageReady,
  reloadWithSettings,
  tempHomes,
  waitFor,
} from "./harness.mjs";

const LABELS = { open: "Open", quick: "Quick", quit: "Quit" };
const homes = tempHomes("vl-e2e-quick-");
const homeWith = (state) => homes.make({ "state.json": state });

const savedText = (home) => {
  try {
    const s = JSON.parse(readFileSync(join(dataDir(home), "state.json"), "utf8")).state;
    return s.tabs.find((t) => t.id === s.activeId)?.content ?? null;
  } catch {
    return null;
  }
};

const visible = async (driver, label) => (await call(driver, "plugin:window|is_visible", { label })).value === true;

async function quickHandle(driver) {
  const main = await driver.getWindowHandle();
  const handles = await waitFor("the quick window's view", async () => {
    const all = await driver.getAllWindowHandles();
    return all.length > 1 ? all : null;
  });
  for (const h of handles) {
    await driver.switchTo().window(h);
    if ((await driver.getCurrentUrl()).endsWith("#quick")) {
      await driver.switchTo().window(main);
      return h;
    }
  }
  throw new Error("no window shows the quick page");
}

const clipboard = () => {
  try {
    return execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8", timeout: 2000 });
  } catch {
    return null;
  }
};

/** Starts openbox on the test's display and waits until it manages windows; answers its stop. */
async function windowManager() {
  const dir = mkdtempSync(join(tmpdir(), "vl-e2e-wm-"));
  const ready = join(dir, "ready");
  const wm = spawn("openbox", ["--sm-disable", "--startup", `touch ${ready}`], { stdio: "ignore" });
  const gone = new Promise((ok) => wm.once("exit", ok));
  const failed = new Promise((_, no) => wm.once("error", (e) => no(new Error(`openbox did not start: ${e.message}`))));
  failed.catch(() => {});
  await Promise.race([failed, waitFor("openbox to manage the screen", () => existsSync(ready), 10_000)]);
  return async () => {
    wm.kill("SIGTERM");
    await gone;
    rmSync(dir, { recursive: true, force: true });
  };
}

describe("quick access", () => {
  after(homes.remove);

  it("opens on the shortcut, finds a block, labels a template as one, fills its variable and copies the result", async () => {
    const home = homeWith({
      tabs: [{ id: "t", title: "Notes", content: "Nothing about post", vars: {}, anchors: [] }],
      activeId: "t",
      library: [
        { id: "b1", kind: "block", title: "Send mail", content: "Please mail it", version: 1 },
        { id: "b2", kind: "block", title: "Mailing list", content: "Dear {{name}}, welcome to the list.  \n", version: 1 },
        { id: "b3", kind: "template", title: "Mail template", content: "Hello {{who}}", version: 1 },
      ],
      libFolders: [],
      nodes: [],
    });
    const app = await launch({ home });
    try {
      const { driver } = app;
      await pageReady(driver);
      const main = await driver.getWindowHandle();
      assert.deepEqual(
        (await call(driver, "quick_configure", { shortcut: "Ctrl+Alt+Shift+P", background: false, autopaste: false, labels: LABELS })).value,
        { active: true },
      );
      // The hidden window's page waits for its first show.
      for (const h of await driver.getAllWindowHandles()) {
        await driver.switchTo().window(h);
        assert.ok(!(await driver.getCurrentUrl()).endsWith("#quick"), "the quick page loaded before its first show");
      }
      await driver.switchTo().window(main);

      execFileSync("xdotool", ["key", "ctrl+alt+shift+p"]);
      await waitFor("the quick window to show", () => visible(driver, "quick"));

      const quick = await quickHandle(driver);
      await driver.switchTo().window(quick);
      await pageReady(driver);
      await waitFor("the search field to take the focus", () =>
        driver.executeScript("return document.activeElement?.dataset.quick === 'search'"),
      );
      await driver.findElement(By.css("[data-quick=search]")).sendKeys("mail");
      const rows = () => driver.executeScript("return [...document.querySelectorAll('[data-row] .quick-title')].map((e) => e.textContent)");
      await waitFor(
        "the ranked list",
        async () => JSON.stringify(await rows()) === JSON.stringify(["Mailing list", "Mail template", "Send mail"]),
      );
      assert.deepEqual(
        await driver.executeScript("return [...document.querySelectorAll('[data-row] .quick-kind')].map((e) => e.textContent)"),
        ["Block", "Template", "Block"],
      );
      await driver.findElement(By.css("[data-quick=search]")).sendKeys(Key.ENTER);
      const input = await waitFor("the variable form", async () => (await driver.findElements(By.css("input[data-var=name]")))[0]);
      await input.sendKeys("Ada");
      await driver.findElement(By.css("[data-action=quick-copy]")).click();

      await driver.switchTo().window(main);
      await waitFor("the quick window to hide", async () => !(await visible(driver, "quick")));
      await waitFor("the filled text on the clipboard", () => clipboard() === "Dear Ada, welcome to the list.");
    } finally {
      await app.stop();
    }
  });

  for (const wm of [null, "openbox"]) {
    it(`every press of the shortcut toggles the quick window, ${wm ? `under ${wm}` : "without a window manager"}`, async () => {
      const stopWm = wm ? await windowManager() : null;
      const app = await launch();
      try {
        const { driver } = app;
        await pageReady(driver);
        assert.deepEqual(
          (await call(driver, "quick_configure", { shortcut: "Ctrl+Alt+Shift+P", background: false, autopaste: false, labels: LABELS })).value,
          { active: true },
        );
        let shown = false;
        for (let press = 1; press <= 6; press++) {
          // A state that flipped back by itself since the last press would show here.
          assert.equal(await visible(driver, "quick"), shown, `before press ${press}`);
          execFileSync("xdotool", ["key", "ctrl+alt+shift+p"]);
          shown = !shown;
          await waitFor(`press ${press} to ${shown ? "show" : "hide"} the quick window`, async () => (await visible(driver, "quick")) === shown);
        }
        assert.equal(await visible(driver, "quick"), false);
      } finally {
        await app.stop();
        await stopWm?.();
      }
    });
  }

  it("with background running, a close hides the main window after its saves, and each later close asks the page", async () => {
    const home = homeWith({
      tabs: [{ id: "t", title: "Mine", content: "", vars: {}, anchors: [] }],
      activeId: "t",
      library: [],
      libFolders: [],
      nodes: [],
    });
    const app = await launch({ home });
    try {
      const { driver } = app;
      await pageReady(driver);
      // The page's setting turns background running on through quick_configure at start.
      await reloadWithSettings(driver, { "vl.quick": { background: true } });

      for (const words of ["first words", " and more"]) {
        await driver.findElement(By.css(".editor .cm-content")).sendKeys(words);
        await call(driver, "plugin:test|request_close");
        await waitFor("the main window to hide", async () => !(await visible(driver, "main")));
        await waitFor("the pending save on disk", () => savedText(home)?.endsWith(words));
        assert.equal(typeof (await driver.getTitle()), "string", "the application keeps running");
        await call(driver, "quick_open_main");
        await waitFor("the main window back", () => visible(driver, "main"));
      }
      assert.equal(savedText(home), "first words and more");
    } finally {
      await app.stop();
    }
  });
});
