// Closing the main window right after typing: keys go through the X server as a keyboard's do, and the
// close request comes from a window manager (openbox, Alt+F4) or from the session's end (SIGTERM, as logout
// and shutdown send it), while the web view may still hold keys it has not passed to the page. Every key
// typed before the request is in the saved text after a restart.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, realpathSync } from "node:fs";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  editorReady,
  editorText,
  launch,
  reloadWithSettings,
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

/** The process id of the program started for `home`. */
function programOf(home) {
  const bin = realpathSync(resolve(process.env.VELLICOR_BIN ?? "build/src/vellicor"));
  const mark = `XDG_DATA_HOME=${join(home, "data")}`;
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (realpathSync(`/proc/${pid}/exe`) !== bin) continue;
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(mark)) return Number(pid);
    } catch {
      /* gone, or not ours to read */
    }
  }
  throw new Error(`no program runs for ${home}`);
}

const sigterm = (home) => process.kill(programOf(home), "SIGTERM");
// How the window is asked to close, and the page's settings at the time.
const ends = [
  ["Alt+F4", () => execFileSync("xdotool", ["key", "alt+F4"])],
  ["SIGTERM", sigterm],
  // The session ends: the program ends too, though a close would only hide its window.
  ["SIGTERM with background running on", sigterm, { "vl.quick": { background: true } }],
];

describe("closing through the window manager or the session's end", () => {
  const homes = tempHomes("vl-e2e-closing-");
  let stopWm;
  before(async () => {
    stopWm = await windowManager();
  });
  after(async () => {
    await stopWm?.();
    homes.remove();
  });

  for (const [how, end, settings] of ends) it(`keeps every key typed at 10 ms a key right before ${how}`, async () => {
    const home = homes.make();
    const words = "UNSAVED-LAST-WORDS";
    let app = await launch({ home });
    try {
      await editorReady(app.driver);
      if (settings) await reloadWithSettings(app.driver, settings);
      await waitFor("the editor to have the window's focus", () =>
        app.driver.executeScript(
          `const editor = document.querySelector(".editor .cm-content");
           editor.focus();
           return document.hasFocus() && document.activeElement === editor;`,
        ),
      );
      typeKeys(words, 10);
      end(home);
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
