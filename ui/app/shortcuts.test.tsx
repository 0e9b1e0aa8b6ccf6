import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import {
  shortcutFor,
  useWindowShortcuts,
  type ShortcutAction,
  type ShortcutKey,
} from "./shortcuts";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

/** "Ctrl+Shift+T" as the browser reports it: with Shift a letter comes in upper case. */
function press(combo: string): ShortcutKey {
  const parts = combo.split("+");
  const key = combo.endsWith("++") ? "+" : parts.at(-1)!;
  const has = (m: string) => parts.slice(0, -1).includes(m);
  return {
    key,
    ctrlKey: has("Ctrl"),
    metaKey: has("Meta"),
    shiftKey: has("Shift"),
    altKey: has("Alt"),
    defaultPrevented: false,
  };
}

describe("shortcutFor", () => {
  it.each<[string, ShortcutAction | null]>([
    ["Ctrl+Shift+T", "reopen"],
    ["Ctrl+t", "newTab"],
    ["Ctrl+T", null],
    ["Ctrl+b", "toggleSide"],
    ["Ctrl+Shift+B", "togglePanel"],
    ["Ctrl+Alt+b", null],
    ["Ctrl+o", "openFiles"],
    ["Ctrl+Shift+O", null],
    ["Ctrl+s", "saved"],
    ["Ctrl+Shift+S", "exportPrompt"],
    ["Ctrl+w", "closeTab"],
    ["Ctrl+Shift+W", null],
    ["Ctrl+Shift+C", "copyResult"],
    ["Ctrl+c", null],
    ["Ctrl+v", null],
    ["Ctrl+z", null],
    ["Ctrl++", "zoomIn"],
    ["Ctrl+=", "zoomIn"],
    ["Ctrl+-", "zoomOut"],
    ["Ctrl+0", "zoomReset"],
    ["Meta+t", "newTab"],
    ["Meta+Shift+T", "reopen"],
    ["Shift+T", null],
    ["t", null],
    ["Alt+0", null],
  ])("%s → %s", (combo, action) => {
    expect(shortcutFor(press(combo))).toBe(action);
  });

  it("leaves a key the editor has already handled", () => {
    expect(
      shortcutFor({ ...press("Ctrl+b"), defaultPrevented: true }),
    ).toBeNull();
  });
});

describe("useWindowShortcuts", () => {
  function mount(actions: Parameters<typeof useWindowShortcuts>[0]) {
    const Host = () => {
      useWindowShortcuts(actions);
      return null;
    };
    const root = createRoot(document.createElement("div"));
    act(() => root.render(<Host />));
    return root;
  }
  const keydown = (init: KeyboardEventInit) => {
    const e = new KeyboardEvent("keydown", { cancelable: true, ...init });
    window.dispatchEvent(e);
    return e;
  };

  it("runs the action and takes the key's default; a missing action still takes the key", () => {
    const newTab = vi.fn();
    const root = mount({ newTab });
    expect(keydown({ key: "t", ctrlKey: true }).defaultPrevented).toBe(true);
    expect(newTab).toHaveBeenCalledTimes(1);
    expect(keydown({ key: "o", ctrlKey: true }).defaultPrevented).toBe(true);
    expect(keydown({ key: "v", ctrlKey: true }).defaultPrevented).toBe(false);
    act(() => root.unmount());
    keydown({ key: "t", ctrlKey: true });
    expect(newTab).toHaveBeenCalledTimes(1);
  });

  it("does nothing for a key an earlier handler took", () => {
    const toggleSide = vi.fn();
    const root = mount({ toggleSide });
    const first = (e: KeyboardEvent) => e.preventDefault();
    window.addEventListener("keydown", first, true);
    keydown({ key: "b", ctrlKey: true });
    window.removeEventListener("keydown", first, true);
    expect(toggleSide).not.toHaveBeenCalled();
    act(() => root.unmount());
  });
});
