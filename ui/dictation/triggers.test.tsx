import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useDictationTriggers } from "./dictation";
import { useSpeechStore } from "./store";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let toggles = 0;

function Triggers() {
  useDictationTriggers(() => {
    toggles++;
  });
  return null;
}

beforeEach(() => {
  toggles = 0;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  document.querySelectorAll("[data-speech]").forEach((e) => e.remove());
});

const press = (type: "keydown" | "keyup", init: KeyboardEventInit) =>
  window.dispatchEvent(new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init }));

describe("dictation triggers", () => {
  it("in hold mode a press starts, releasing the key stops, releasing a modifier does not", () => {
    act(() => useSpeechStore.setState({ key: "Ctrl+Space", mode: "hold", mouse: 0, phase: "idle" }));
    act(() => root.render(<Triggers />));
    press("keydown", { key: " ", code: "Space", ctrlKey: true });
    expect(toggles).toBe(1);
    act(() => useSpeechStore.setState({ phase: "recording" }));
    press("keyup", { key: "Control", code: "ControlLeft" });
    expect(toggles).toBe(1);
    press("keyup", { key: " ", code: "Space" });
    expect(toggles).toBe(2);
    press("keydown", { key: " ", code: "Space", ctrlKey: true, repeat: true });
    expect(toggles).toBe(2);
  });

  it("a mouse button toggles unless the speech setup is on screen", () => {
    act(() => useSpeechStore.setState({ key: "", mode: "toggle", mouse: 1, phase: "idle" }));
    act(() => root.render(<Triggers />));
    const down = new MouseEvent("mousedown", { button: 1, cancelable: true });
    window.dispatchEvent(down);
    expect(toggles).toBe(1);
    expect(down.defaultPrevented).toBe(true);
    window.dispatchEvent(new MouseEvent("mousedown", { button: 0 }));
    expect(toggles).toBe(1);
    const dialog = document.createElement("div");
    dialog.dataset.speech = "setup";
    document.body.append(dialog);
    window.dispatchEvent(new MouseEvent("mousedown", { button: 1 }));
    expect(toggles).toBe(1);
  });
});
