import assert from "node:assert/strict";
import { after, describe, it } from "node:test";
import { By, Key } from "selenium-webdriver";
import {
  editorReady,
  editorText,
  element,
  launch,
  requestClose,
  storedState,
  tempHomes,
  waitFor,
  waitForExit,
} from "./harness.mjs";

const homes = tempHomes("vl-e2e-starter-");
after(homes.remove);
const newHome = () => homes.make();

const stored = storedState;

const DIALOG = '[data-starter="dialog"]';
const hasDialog = async (driver) => (await driver.findElements(By.css(DIALOG))).length > 0;
// Two frames: whatever a key press set off has been drawn by then.
const settled = (driver) =>
  driver.executeAsyncScript(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
  );

/**
 * A real first start with the interface in the given language, up to the chooser. The language is a page
 * setting; nothing is saved while the chooser is open, so the page loads again in that language as a first start.
 */
async function firstStart(home, lang) {
  const app = await launch({ home });
  await element(app.driver, DIALOG, 10_000);
  await app.driver.executeScript("localStorage.setItem('vl.lang', arguments[0])", lang);
  await app.driver.navigate().refresh();
  await element(app.driver, DIALOG, 10_000);
  return app;
}

/** A later start: the editor is up, and the chooser, drawn with it when it comes, is not. */
async function laterStart(home) {
  const app = await launch({ home });
  await editorReady(app.driver, { starter: "keep" });
  assert.equal(await hasDialog(app.driver), false, "the chooser came back");
  return app;
}

const DEV_EN = [
  "role-senior-developer",
  "context-project",
  "diff-only",
  "output-steps-code",
  "don-t-guess",
  "paste-an-error",
  "check-security",
  "require-tests",
  "code-review",
  "find-the-bug",
  "refactoring",
  "commit-message",
].map((slug) => `vl-dev-en-${slug}`);

describe("the starter choice", () => {
  it("has no way out but a choice: Escape leaves it up", async () => {
    const home = newHome();
    const app = await firstStart(home, "en");
    try {
      const dialog = await element(app.driver, DIALOG);
      assert.equal(await dialog.getAttribute("aria-label"), "What do you want to start with?");
      await app.driver.actions().sendKeys(Key.ESCAPE).perform();
      await settled(app.driver);
      assert.equal(await hasDialog(app.driver), true, "Escape closed the chooser");
      assert.equal(await app.driver.executeScript("return localStorage.getItem('vl.starter')"), null, "Escape chose");
      // Closing the window is no answer either: the next start asks again.
      await requestClose(app.driver);
      await waitForExit(app.driver);
    } finally {
      await app.stop();
    }
    assert.equal(stored(home), null, "the unanswered first start saved documents");
    const again = await launch({ home });
    try {
      await element(again.driver, DIALOG, 10_000);
    } finally {
      await again.stop();
    }
  });

  for (const { lang, title, folder, origins, tabs } of [
    {
      lang: "en",
      title: "What do you want to start with?",
      folder: "Development",
      origins: DEV_EN,
      tabs: ["Example: code review", "Example: analyze an error"],
    },
    {
      lang: "fr",
      title: "Par quoi veux-tu commencer ?",
      folder: "Développement",
      origins: DEV_EN.map(() => /^vl-dev-fr-[a-z0-9-]+$/),
      tabs: ["Exemple : revue de code", "Exemple : analyser une erreur"],
    },
  ]) {
    it(`${lang}: Development brings its folder and two open examples, and a restart does not ask again`, async () => {
      const home = newHome();
      let app = await firstStart(home, lang);
      try {
        assert.equal(await (await element(app.driver, DIALOG)).getAttribute("aria-label"), title);
        await (await element(app.driver, '[data-starter="dev"]')).click();
        await waitFor("the chooser to go", async () => !(await hasDialog(app.driver)));
        const state = await waitFor("the pack in state.json", () =>
          stored(home)?.library?.length ? stored(home) : null,
        );
        assert.deepEqual(
          state.libFolders.map((f) => f.name),
          [folder],
        );
        assert.equal(state.library.length, 12);
        state.library.forEach((item, i) => {
          assert.equal(item.folderId, state.libFolders[0].id);
          assert.equal(item.version, 1);
          assert.equal(item.kind, i < 8 ? "snippet" : "template");
          if (origins[i] instanceof RegExp) assert.match(item.origin, origins[i]);
          else assert.equal(item.origin, origins[i]);
        });
        assert.deepEqual(
          state.tabs.map((t) => t.title),
          tabs,
          "the untouched first tab is dropped",
        );
        assert.equal(state.activeId, state.tabs[0].id);
        await waitFor("the first example in the editor", async () =>
          (await editorText(app.driver)).startsWith(state.tabs[0].content.split("\n")[0]),
        );
        await app.stop();

        app = await laterStart(home);
        assert.equal(stored(home).library.length, 12);
      } finally {
        await app.stop();
      }
    });
  }

  it("Start empty adds nothing, now or at the next start", async () => {
    const home = newHome();
    let app = await firstStart(home, "en");
    try {
      await (await element(app.driver, '[data-starter="empty"]')).click();
      await waitFor("the chooser to go", async () => !(await hasDialog(app.driver)));
      const state = await waitFor("state.json", () => stored(home));
      assert.deepEqual([state.library, state.libFolders, state.tabs.length], [[], [], 1]);
      await app.stop();

      app = await laterStart(home);
      assert.deepEqual(stored(home).library, [], "seed items came");
    } finally {
      await app.stop();
    }
  });
});
