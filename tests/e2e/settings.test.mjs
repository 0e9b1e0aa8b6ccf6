// Settings, the main menu and the window's shortcuts in the real window.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { By, Key } from "selenium-webdriver";
import {
  editorReady,
  element,
  launch,
  reloadWithSettings,
  removeFolder,
  storedState,
  tempHomes,
  waitFor,
  waitForEqual,
} from "./harness.mjs";

const homes = tempHomes("vl-e2e-settings-");

/** A data folder that has been used before: one tab with a line of text. */
function usedHome() {
  const tab = {
    id: "t1",
    title: "First",
    content: "hello",
    vars: {},
    anchors: [],
  };
  const state = {
    tabs: [tab],
    activeId: "t1",
    library: [],
    libFolders: [],
    nodes: [],
  };
  return homes.make({ "state.json": state });
}

describe("settings, menu and shortcuts", () => {
  let home;
  let app;
  let driver;
  const js = (script, ...args) => driver.executeScript(script, ...args);
  const click = async (css) => (await element(driver, css)).click();
  const editorSize = () =>
    js(
      "return getComputedStyle(document.querySelector('.editor .cm-editor')).fontSize",
    );
  const tabTitles = () =>
    js(
      "return [...document.querySelectorAll('.tab .tab-label')].map((t) => t.textContent)",
    );
  const chord = async (...keys) => {
    const mods = keys.slice(0, -1);
    let a = driver.actions();
    for (const m of mods) a = a.keyDown(m);
    a = a.sendKeys(keys.at(-1));
    for (const m of mods.reverse()) a = a.keyUp(m);
    await a.perform();
  };
  const openSettings = async () => {
    await click(".app-menu-btn");
    await click('[role=menuitem][data-id="settings"]');
    await element(driver, ".dialog.settings");
  };
  const closeSettings = async () => {
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(
      "the dialog to close",
      async () =>
        !(await js("return !!document.querySelector('.dialog.settings')")),
    );
  };
  const focusEditor = () =>
    driver.findElement(By.css(".editor .cm-content")).click();

  before(async () => {
    home = usedHome();
    app = await launch({ home });
    driver = app.driver;
    await editorReady(driver);
  });
  after(async () => {
    await app?.stop();
    homes.remove();
  });

  it("opens on the last section; choices apply at once and survive a reload", async () => {
    await openSettings();
    assert.equal(
      await js(
        "return document.querySelector('[data-settings-panel]').dataset.settingsPanel",
      ),
      "general",
    );
    const tabs = await js(
      "return [...document.querySelectorAll('[data-settings-tab]')].map((b) => b.dataset.settingsTab)",
    );
    assert.deepEqual(tabs, [
      "general",
      "editor",
      "ai",
      "speech",
      "quick",
      "sync",
    ]);

    await click('[data-setting="theme"] [data-value="light"]');
    await waitForEqual(
      "the light theme",
      () => js("return document.documentElement.dataset.theme"),
      "light",
    );
    await click('[data-settings-tab="editor"]');
    await click('[data-setting="font"] [data-value="jetbrains"]');
    const editorFont = () =>
      js(
        "return getComputedStyle(document.querySelector('.editor .cm-scroller')).fontFamily",
      );
    await waitFor("the editor in JetBrains Mono", async () =>
      (await editorFont()).startsWith('"JetBrains Mono"'),
    );
    // The bundled face, not a fallback, draws it.
    await waitFor("the font file", () =>
      js(
        "return document.fonts.check('14px \"JetBrains Mono\"') && [...document.fonts].some((f) => f.family.includes('JetBrains') && f.status === 'loaded')",
      ),
    );
    await closeSettings();

    await driver.navigate().refresh();
    await editorReady(driver);
    assert.equal(
      await js("return document.documentElement.dataset.theme"),
      "light",
    );
    assert.ok((await editorFont()).startsWith('"JetBrains Mono"'));
    await openSettings();
    assert.equal(
      await js(
        "return document.querySelector('[data-settings-panel]').dataset.settingsPanel",
      ),
      "editor",
    );
    assert.equal(
      await js(
        "return document.querySelector('[data-setting=\"font\"] [data-value=\"jetbrains\"]').getAttribute('aria-checked')",
      ),
      "true",
    );
    await closeSettings();
  });

  it("bounds the font size at 11 and 24 and resets it to 14, and the editor follows", async () => {
    await reloadWithSettings(driver, { "vl.editor": { size: 23 } });
    await openSettings();
    await click('[data-settings-tab="editor"]');
    const disabled = (step) =>
      js(`return document.querySelector('[data-step="${step}"]').disabled`);
    assert.equal(await disabled("up"), false);
    await click('[data-step="up"]');
    await waitForEqual("size 24", editorSize, "24px");
    assert.equal(await disabled("up"), true);
    await click('[data-step="reset"]');
    await waitForEqual("size 14", editorSize, "14px");
    for (let i = 0; i < 3; i++) await click('[data-step="down"]');
    await waitForEqual("size 11", editorSize, "11px");
    assert.equal(await disabled("down"), true);
    assert.equal(
      await js("return document.querySelector('[data-size]').textContent"),
      "11 px",
    );
    await closeSettings();
  });

  it("answers the zoom keys in the editor", async () => {
    await reloadWithSettings(driver, { "vl.editor": { size: 14 } });
    await focusEditor();
    const steps = [
      [[Key.CONTROL, "="], "15px"],
      [[Key.CONTROL, "="], "16px"],
      [[Key.CONTROL, "-"], "15px"],
      [[Key.CONTROL, "0"], "14px"],
    ];
    for (const [keys, size] of steps) {
      await chord(...keys);
      await waitForEqual(`the size after ${keys.at(-1)}`, editorSize, size);
    }
    assert.equal(
      JSON.parse(await js("return localStorage.getItem('vl.editor')")).size,
      14,
    );
  });

  it("opens, closes and reopens tabs and folds the columns from the keyboard", async () => {
    await focusEditor();
    const before = await tabTitles();
    await chord(Key.CONTROL, "t");
    await waitForEqual(
      "a new tab",
      async () => (await tabTitles()).length,
      before.length + 1,
    );
    assert.notEqual(
      await js("return document.querySelector('.tab.active').dataset.tab"),
      "t1",
      "the new tab is not the active one",
    );

    // Ctrl+W closes the new, empty tab; the first tab stays and can be closed and brought back.
    await chord(Key.CONTROL, "w");
    await waitForEqual("the new tab gone", tabTitles, before);
    await chord(Key.CONTROL, "w");
    await waitFor(
      "the last tab closed, an empty one in its place",
      async () => {
        const titles = await tabTitles();
        return titles.length === 1 && !titles.includes("First");
      },
    );
    await chord(Key.CONTROL, Key.SHIFT, "t");
    await waitFor("the closed tab back", async () =>
      (await tabTitles()).includes("First"),
    );

    const columns = () => js("return document.querySelector('.app').className");
    await chord(Key.CONTROL, "b");
    await waitFor("the sidebar folded", async () =>
      (await columns()).includes("side-closed"),
    );
    await chord(Key.CONTROL, Key.SHIFT, "b");
    await waitFor("the panel folded", async () =>
      (await columns()).includes("panel-closed"),
    );
    assert.ok(
      (await columns()).includes("side-closed"),
      "Ctrl+Shift+B left the sidebar alone",
    );
    await chord(Key.CONTROL, "b");
    await chord(Key.CONTROL, Key.SHIFT, "b");
    await waitForEqual("both open again", columns, "app");
  });

  it("shows the saved note on Ctrl+S and writes state.json", async () => {
    await focusEditor();
    await driver
      .findElement(By.css(".editor .cm-content"))
      .sendKeys(Key.END, " saved");
    await chord(Key.CONTROL, "s");
    await waitForEqual(
      "the note",
      () =>
        js(
          "return document.querySelector('.saved-note[role=status]')?.textContent ?? null",
        ),
      "Saved automatically",
    );
    await waitFor("the text on disk", () => {
      const state = storedState(home);
      return state?.tabs.some((t) => t.content.endsWith(" saved"));
    });
    await waitFor(
      "the note to go",
      async () => !(await js("return !!document.querySelector('.saved-note')")),
      5000,
    );
  });

  it("shows a new tab's stored default title in the language chosen later, and stores it unchanged", async () => {
    await focusEditor();
    await chord(Key.CONTROL, "t");
    const fresh = await waitFor("the new tab", () =>
      js("return document.querySelector('.tab.active')?.dataset.tab ?? null"),
    );
    const label = () =>
      js("return document.querySelector(`.tab[data-tab='${arguments[0]}'] .tab-label`).textContent", fresh);
    assert.equal(await label(), "Untitled");
    await waitFor("the new tab on disk", () => storedState(home)?.tabs.some((t) => t.id === fresh));
    const pick = async (lang) => {
      await openSettings();
      await click('[data-settings-tab="general"]');
      await click(`[data-setting="language"] [data-value="${lang}"]`);
      await closeSettings();
    };
    try {
      await pick("de");
      await waitForEqual("the German default", label, "Unbenannt");
      assert.ok((await tabTitles()).includes("First"), "a named tab changed its title");
      assert.equal(storedState(home).tabs.find((t) => t.id === fresh).title, "Untitled");
      await pick("fr");
      await waitForEqual("the French default", label, "Sans titre");
    } finally {
      await pick("auto");
    }
    await waitForEqual("English again", label, "Untitled");
  });
});

describe("motion", () => {
  // Marks that carry one of the page's animations, put into the page as their components draw them.
  const probe = `
    const done = arguments[arguments.length - 1];
    const box = document.createElement("div");
    box.innerHTML = '<div class="rail-busy"></div><button class="act mic rec"></button>';
    const tools = document.createElement("div");
    tools.className = "anc-tools anc-flash";
    document.querySelector(".editor").append(tools);
    document.body.append(box);
    const names = [box.firstChild, box.lastChild, tools].map((el) => getComputedStyle(el).animationName);
    box.remove();
    tools.remove();
    const width = () => document.querySelector(".sidebar > *").getBoundingClientRect().width;
    const open = width();
    document.querySelector(".side-toggle").click();
    // React has drawn the click's change by the next microtask; the transition, if any, has just begun.
    Promise.resolve().then(() => {
      const running = document.getAnimations().some((a) => a.transitionProperty === "grid-template-columns");
      done({
        reduced: matchMedia("(prefers-reduced-motion: reduce)").matches,
        names,
        running,
        inner: [open, width()],
      });
    });`;
  const leftColumn = (driver) =>
    driver.executeScript(
      "return getComputedStyle(document.querySelector('.app')).gridTemplateColumns.split(' ')[0]",
    );

  for (const reduced of [false, true]) {
    it(
      reduced
        ? "stands still when the desktop turns animations off"
        : "slides the side column and animates its marks",
      async () => {
        const home = usedHome();
        if (reduced) {
          // WebKitGTK takes reduced motion from GTK's own setting.
          mkdirSync(join(home, "config", "gtk-3.0"), { recursive: true });
          writeFileSync(
            join(home, "config", "gtk-3.0", "settings.ini"),
            "[Settings]\ngtk-enable-animations=false\n",
          );
        }
        const app = await launch({ home });
        try {
          await editorReady(app.driver);
          assert.equal(await leftColumn(app.driver), "230px");
          const seen = await app.driver.executeAsyncScript(probe);
          assert.deepEqual(seen, {
            reduced,
            names: reduced
              ? ["none", "none", "none"]
              : ["pulse", "mic-pulse", "anc-shake"],
            running: !reduced,
            // Open and folded content keep their own widths while the column moves.
            inner: [229, 51],
          });
          await waitForEqual(
            "the folded column",
            () => leftColumn(app.driver),
            "52px",
          );
        } finally {
          await app.stop();
          removeFolder(home);
        }
      },
    );
  }
});
