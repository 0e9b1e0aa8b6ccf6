import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { QUICK_IDLE_RESET_MS, QuickWindow } from "./QuickWindow";
import { enterText, stubMissing } from "../testing/dom";

globalThis.IS_REACT_ACT_ENVIRONMENT = true;
stubMissing(Element.prototype, "scrollIntoView", () => {});

let shell: FakeShell;
let root: Root;
let host: HTMLDivElement;
const hidden: unknown[] = [];

beforeEach(async () => {
  vi.useFakeTimers();
  localStorage.clear();
  hidden.length = 0;
  shell = new FakeShell();
  const invoke = shell.invoke.bind(shell);
  shell.invoke = (cmd, args) => {
    if (cmd === "quick_hide") hidden.push(args?.paste);
    return invoke(cmd, args);
  };
  shell.disk.set("state.json", {
    state: {
      library: [{ id: "b1", title: "Mail", content: "Dear {{x}}, about {{ x }} and {{topic}}" }],
      tabs: [{ id: "t1", title: "Prompt", content: "Value {{x}}", vars: { x: "1" } }],
    },
  });
  window.__VELLICOR_IPC__ = shell;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(<QuickWindow />));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
  delete window.__VELLICOR_IPC__;
});

const q = <T extends Element = HTMLElement>(sel: string) => host.querySelector<T>(sel);
const press = (target: Element, key: string) =>
  act(async () => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
  });
async function type(input: HTMLInputElement, text: string) {
  await act(async () => enterText(input, text));
}
const show = () => act(async () => void shell.handlers.get("quick-show")?.forEach((h) => h({ event: "quick-show", payload: null })));
const varNames = () => [...host.querySelectorAll<HTMLInputElement>("input[data-var]")].map((i) => [i.dataset.var, i.value]);

describe("QuickWindow", () => {
  it("asks for each variable once and fills a prompt's stored values", async () => {
    await press(q("[data-quick=search]")!, "Enter");
    expect(varNames()).toEqual([
      ["x", ""],
      ["topic", ""],
    ]);
    await press(q("input[data-var]")!, "Escape");
    await press(q("[data-quick=search]")!, "ArrowDown");
    await press(q("[data-quick=search]")!, "Enter");
    expect(varNames()).toEqual([["x", "1"]]);
    expect(hidden).toEqual([]);
  });

  it("keeps the query within ten idle minutes and starts empty after more", async () => {
    await type(q<HTMLInputElement>("[data-quick=search]")!, "prompt");
    await show();
    expect(q<HTMLInputElement>("[data-quick=search]")!.value).toBe("prompt");
    await act(async () => vi.advanceTimersByTime(QUICK_IDLE_RESET_MS + 1));
    await show();
    expect(q<HTMLInputElement>("[data-quick=search]")!.value).toBe("");
  });

  it("hides without pasting on Escape in the list", async () => {
    await press(q("[data-quick=search]")!, "Escape");
    expect(hidden).toEqual([false]);
  });
});
