// Project files made outside the application, as another machine's copy would write them, and the key
// that opens files.
import { Key } from "selenium-webdriver";

/** Ctrl+O, as the user presses it: the open dialog, which the test seam answers. */
export const pressOpen = (driver) =>
  driver.actions().keyDown(Key.CONTROL).sendKeys("o").keyUp(Key.CONTROL).perform();

/** A project "Big" with one prompt "Big" that holds `content`. */
export function oneProjectFile(content) {
  return JSON.stringify({
    format: "vellicor-project",
    version: 1,
    name: "Big",
    nodes: [
      { id: "p", parentId: null, kind: "project", name: "Big" },
      { id: "n", parentId: "p", kind: "prompt", name: "Big", tabId: "d" },
    ],
    docs: [{ id: "d", title: "Big", content, vars: {}, anchors: [], images: {} }],
    blocks: [],
  });
}
