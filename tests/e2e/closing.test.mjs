// Closing the main window right after typing: keys go through the X server as a keyboard's do, and the
// close request comes from a window manager (openbox, Alt+F4), while the web view may still hold keys it
// has not passed to the page. Every key typed before the request is in the saved text after a restart.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, it } from "node:test";
import {
  editorReady,
  editorText,
  launch,
  storedState,
  tempHomes,
  typeKeys,
  waitFor,
  waitForExit,
  windowManager,
} from "./harness.mjs";

const activeText = (home) => {
  const s = storedState(home);
  return s?.tabs.find((t) => t.id === s.activeId)?.content ?? null;
};

describe("closing through the window manager", () => {
  const homes = tempHomes("vl-e2e-closing-");
  let stopWm;
  before(async () => {
    stopWm = await windowManager();
  });
  after(async () => {
    await stopWm?.();
    homes.remove();
  });

  it("keeps every key typed at 10 ms a key right before Alt+F4", async () => {
    const home = homes.make();
    const words = "UNSAVED-LAST-WORDS";
    let app = await launch({ home });
    try {
      await editorReady(app.driver);
      await waitFor("the editor to have the window's focus", () =>
        app.driver.executeScript(
          `const editor = document.querySelector(".editor .cm-content");
           editor.focus();
           return document.hasFocus() && document.activeElement === editor;`,
        ),
      );
      typeKeys(words, 10);
      // The window manager turns it into the close request.
      execFileSync("xdotool", ["key", "alt+F4"]);
      await waitForExit(app.driver);
    } finally {
      await app.stop();
    }
    assert.equal(activeText(home), words);

    app = await launch({ home });
    try {
      await editorReady(app.driver);
      assert.equal(await editorText(app.driver), words);
    } finally {
      await app.stop();
    }
  });
});
