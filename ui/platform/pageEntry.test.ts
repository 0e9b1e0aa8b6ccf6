import { describe, expect, it } from "vitest";
import { allowsContextMenu, isPrintShortcut } from "./pageEntry";

describe("page guards", () => {
  it.each([
    ['<div class="cm-content"><span id="t">x</span></div>', true],
    ['<input id="t">', true],
    ['<div contenteditable="true"><b id="t">x</b></div>', true],
    ['<div contenteditable="false"><b id="t">x</b></div>', false],
    ['<div class="sidebar"><button id="t">x</button></div>', false],
  ])("context menu in %s: %s", (html, allowed) => {
    document.body.innerHTML = html;
    expect(allowsContextMenu(document.getElementById("t"))).toBe(allowed);
  });

  it.each([
    [{ key: "p", ctrlKey: true }, true],
    [{ key: "P", metaKey: true }, true],
    [{ key: "P", ctrlKey: true, shiftKey: true }, false],
    [{ key: "p", ctrlKey: true, altKey: true }, false],
    [{ key: "p" }, false],
  ])("print shortcut %j: %s", (init, expected) => {
    expect(isPrintShortcut(new KeyboardEvent("keydown", init))).toBe(expected);
  });
});
