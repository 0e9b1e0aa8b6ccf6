import assert from "node:assert/strict";
import { existsSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { By, Key } from "selenium-webdriver";
import {
  editorReady,
  editorText,
  element,
  launch,
  requestClose,
  tempHomes,
  waitFor,
  waitForEqual,
  waitForExit,
} from "./harness.mjs";

const stateFile = (home) =>
  join(home, "data", "it.korvanta.vellicor", "state.json");

/** The text of the active tab as "state.json" holds it, or null while there is none. */
function storedText(home) {
  const path = stateFile(home);
  if (!existsSync(path)) return null;
  try {
    const { state } = JSON.parse(readFileSync(path, "utf8"));
    return state.tabs.find((tab) => tab.id === state.activeId)?.content ?? null;
  } catch {
    return null; // caught between the plugin's rename and our read
  }
}

describe("the prompt editor", () => {
  const homes = tempHomes("vl-e2e-editor-");
  let home;
  let app;
  before(() => {
    home = homes.make();
  });
  after(async () => {
    await app?.stop();
    homes.remove();
  });

  it("writes what is typed to state.json after a pause, and shows it again after a restart", async () => {
    app = await launch({ home });
    await editorReady(app.driver);
    // The first start rewrites the file in its accepted form; wait for that before typing.
    await waitFor("the first save", () => storedText(home) !== null);

    const typed = "Summarise {{topic}} in three bullet points";
    // The page stamps each key; the file's own time says when it was written, however slow the machine.
    await app.driver.executeScript(
      "window.addEventListener('keydown', () => (window.__lastKeyAt = Date.now()), true)",
    );
    await app.driver.findElement(By.css(".editor .cm-content")).sendKeys(typed);
    await waitFor(
      "the text in state.json",
      () => storedText(home) === typed,
      10_000,
    );
    const lastKeyAt = await app.driver.executeScript(
      "return window.__lastKeyAt",
    );
    const delay = statSync(stateFile(home)).mtimeMs - lastKeyAt;
    assert.ok(delay >= 350, `written ${delay} ms after the last key`);

    await app.stop();
    app = await launch({ home });
    await editorReady(app.driver);
    await waitForEqual(
      "the text after the restart",
      () => editorText(app.driver),
      typed,
    );
  });

  it("retranslates the open window when the language changes", async () => {
    const { driver } = app;
    const click = async (css) => (await element(driver, css)).click();
    const shown = () =>
      driver.executeScript(
        "return [document.documentElement.lang, document.querySelector('.dialog-head h2')?.textContent, document.querySelector('.icon.add').title]",
      );

    await click(".app-menu-btn");
    await click('[data-id="settings"]');
    await click('[data-setting="language"] [data-value="de"]');
    await waitForEqual("the German texts", shown, [
      "de",
      "Einstellungen",
      "Neuer Tab (Strg+T)",
    ]);

    await click('[data-setting="language"] [data-value="fr"]');
    await waitFor("the French texts", async () => {
      const [lang, heading, newTab] = await shown();
      return (
        lang === "fr" &&
        heading === "Paramètres" &&
        newTab.startsWith("Nouvel onglet")
      );
    });
    // The language buttons keep their own names in every language.
    const names = await driver.executeScript(
      "return [...document.querySelectorAll('[data-setting=\"language\"] button')].slice(1).map((b) => b.textContent)",
    );
    assert.deepEqual(names, [
      "Deutsch",
      "English",
      "Français",
      "Español",
      "Italiano",
    ]);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor("the dialog to close", async () =>
      driver.executeScript(
        "return !document.querySelector('.dialog.settings')",
      ),
    );
  });

  it("saves a pending change when the window is asked to close, then closes", async () => {
    const { driver } = app;
    const before = (await editorText(driver)) + " and a closing line";
    await driver
      .findElement(By.css(".editor .cm-content"))
      .sendKeys(Key.END, " and a closing line");
    await waitForEqual("the typed text", () => editorText(driver), before);
    // The shell's close request, as the window manager's close button sends it.
    await requestClose(driver);
    await waitForExit(driver);
    assert.equal(storedText(home), before);
  });
});

describe("the editor's caret", () => {
  let app;
  before(async () => {
    app = await launch();
    await editorReady(app.driver);
  });
  after(async () => app?.stop());

  // The drawn caret, its layer's blink and whether the caret shows now.
  const caret = (driver) =>
    driver.executeScript(`
      const layer = document.querySelector(".editor .cm-cursorLayer");
      const cursor = layer?.querySelector(".cm-cursor-primary");
      if (!cursor || !document.querySelector(".editor.cm-focused, .editor .cm-focused")) return null;
      const blink = layer.getAnimations()[0] ?? null;
      const box = cursor.getBoundingClientRect();
      return {
        blinking: blink?.playState === "running",
        blinks: blink ? blink.effect.getComputedTiming().iterations : null,
        hides: blink ? blink.effect.getKeyframes().some((k) => k.opacity === "0") : null,
        shown: getComputedStyle(layer).opacity === "1" && box.height > 0 &&
          parseFloat(getComputedStyle(cursor).borderLeftWidth) > 0,
      };`);

  it("blinks a few times after each move, then stays drawn without blinking", async () => {
    const { driver } = app;
    await driver.findElement(By.css(".editor .cm-content")).click();
    const first = await waitFor("the focused caret", () => caret(driver));
    assert.equal(first.blinking, true);
    assert.equal(first.hides, true);
    assert.equal(first.blinks, 8);

    // The animation ends before it is taken away: wait for the whole settled state.
    await waitForEqual("the caret drawn without blinking", () => caret(driver), {
      blinking: false,
      blinks: null,
      hides: null,
      shown: true,
    });

    await driver.findElement(By.css(".editor .cm-content")).sendKeys("x");
    const moved = await waitFor("the caret after a key", async () => {
      const c = await caret(driver);
      return c?.blinking ? c : null;
    });
    assert.equal(moved.blinks, 8);
  });
});

describe("the tab bar", () => {
  let app;
  before(async () => {
    app = await launch();
    await editorReady(app.driver);
  });
  after(async () => app?.stop());

  const labels = (driver) =>
    driver.executeScript(
      "return [...document.querySelectorAll('.tab')].map((t) => (t.classList.contains('active') ? '*' : '') + t.textContent.replace('×', ''))",
    );
  const dialogOpen = (driver) =>
    driver.executeScript(
      "return !!document.querySelector('.overlay .dialog input')",
    );

  it("renames a tab through the name prompt; Escape and a blank name change nothing", async () => {
    const { driver } = app;
    await driver
      .findElement(By.css(".editor .cm-content"))
      .sendKeys("first prompt");
    await driver.findElement(By.css(".icon.add")).click();
    await waitForEqual("the new tab", () => labels(driver), [
      "Untitled",
      "*Untitled",
    ]);

    const first = () => driver.findElement(By.css(".tab:first-child"));
    // Each double-click lands a few pixels from the last one: clicks in one place soon after it would count
    // on as a third and fourth, clicks apart start a count of their own.
    let renames = 0;
    const rename = async (...keys) => {
      const x = 12 * (renames++ % 3) - 12;
      await driver.actions().move({ origin: first(), x }).doubleClick().perform();
      await waitFor("the name prompt", () => dialogOpen(driver));
      // The current title is selected, so typing replaces it.
      await driver
        .switchTo()
        .activeElement()
        .sendKeys(...keys);
      await waitFor(
        "the prompt to close",
        async () => !(await dialogOpen(driver)),
      );
    };
    // Its first click makes the tab active, as any click does.
    await rename("  Notes  ", Key.ENTER);
    assert.deepEqual(await labels(driver), ["*Notes", "Untitled"]);
    await rename("Other", Key.ESCAPE);
    await rename("   ", Key.ENTER);
    assert.deepEqual(await labels(driver), ["*Notes", "Untitled"]);
  });

  it("closes a background tab without activating it, and brings it back with its text", async () => {
    const { driver } = app;
    await driver.findElement(By.css(".tab:nth-child(2)")).click();
    await waitForEqual("the second tab active", () => labels(driver), [
      "Notes",
      "*Untitled",
    ]);
    await driver.findElement(By.css(".tab:first-child .icon")).click();
    await waitForEqual("the tab closed", () => labels(driver), ["*Untitled"]);
    await driver.findElement(By.css(".app-menu-btn")).click();
    await (await element(driver, '[data-id="reopen"]')).click();
    await waitForEqual("the tab back", () => labels(driver), [
      "*Notes",
      "Untitled",
    ]);
    await waitFor(
      "the reopened text",
      async () => (await editorText(driver)) === "first prompt",
    );
  });
});

// A line its language has parsed is drawn in tokens of different styles; an unparsed one in one.
const lineStyles = (driver, line) =>
  driver.executeScript(
    "const l = [...document.querySelectorAll('.editor .cm-line')].find((l) => l.textContent === arguments[0]);" +
      "return l ? new Set([...l.querySelectorAll('span')].map((s) => s.className)).size : -1;",
    line,
  );

describe("fenced code in the prompt editor", () => {
  const homes = tempHomes("vl-e2e-fences-");
  let app;
  after(async () => {
    await app?.stop();
    homes.remove();
  });

  // One language of each kind the editor can load: a package, a legacy mode and one that HTML also
  // nests. Each line holds two kinds of token: a keyword or a comment, and a string.
  const fences = [
    ["python", 'return "hi"'],
    ["sh", 'echo "hi" # note'],
    ["js", 'const x = "hi";'],
  ];

  it("highlights each block in the language it names once that language has loaded", async () => {
    const content = fences.map(([lang, line]) => `\`\`\`${lang}\n${line}\n\`\`\``).join("\n\n");
    const tab = { id: "t1", title: "Fences", content, vars: {}, anchors: [] };
    const home = homes.make({
      "state.json": { tabs: [tab], activeId: "t1", library: [], libFolders: [], nodes: [] },
    });
    app = await launch({ home });
    await editorReady(app.driver);
    const styles = (line) => lineStyles(app.driver, line);
    for (const [lang, line] of fences)
      await waitFor(`the ${lang} block highlighted`, async () => (await styles(line)) >= 2);
  });

  it("highlights HTML in the text, and the script and style it holds, once HTML has loaded", async () => {
    await app?.stop();
    app = null;
    const lines = ['<div class="note">', "<style>b { color: red }</style>", 'Text with <span title="t">a tag</span>'];
    const content = `# HTML\n\n${lines[0]}\n${lines[1]}\n</div>\n\n${lines[2]}\n`;
    const tab = { id: "t1", title: "HTML", content, vars: {}, anchors: [] };
    const home = homes.make({
      "state.json": { tabs: [tab], activeId: "t1", library: [], libFolders: [], nodes: [] },
    });
    app = await launch({ home });
    await editorReady(app.driver);
    for (const line of lines)
      await waitFor(`${JSON.stringify(line)} highlighted`, async () => (await lineStyles(app.driver, line)) >= 2);
  });
});
