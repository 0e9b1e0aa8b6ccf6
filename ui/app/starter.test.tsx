import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import {
  afterEach,
  beforeAll,
  beforeEach,
  describe,
  expect,
  it,
  vi,
} from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { stubMissing } from "../testing/dom";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;
stubMissing(Element.prototype, "scrollIntoView", () => {});

let shell: FakeShell;
let root: Root | null = null;
let host: HTMLDivElement;

/** Starts the main window afresh over the same files and local storage: a restart. */
async function start() {
  if (root) act(() => root!.unmount());
  host?.remove();
  vi.resetModules();
  const { MainWindow } = await import("./MainWindow");
  const store = await import("../documents/store");
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<MainWindow />));
  return store.useDocStore;
}

const dialog = () => host.querySelector('[data-starter="dialog"]');
const click = async (choice: string) =>
  act(async () => {
    host.querySelector<HTMLElement>(`[data-starter="${choice}"]`)!.click();
    // The packs' texts load when one is chosen.
    await import("../starter");
    await vi.advanceTimersByTimeAsync(0);
  });

// The first import of the whole window is slow on a loaded machine; the tests' own restarts then are not.
beforeAll(() => import("./MainWindow"), 60_000);

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  shell = new FakeShell();
  window.__VELLICOR_IPC__ = shell;
});
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  host?.remove();
  vi.useRealTimers();
  delete window.__VELLICOR_IPC__;
});

// Each test loads the whole window afresh, which takes seconds on a loaded machine.
describe("the starter choice", { timeout: 30_000 }, () => {
  it("holds against Escape and a press outside, and offers four cards", async () => {
    await start();
    expect(dialog()?.getAttribute("aria-label")).toBe(
      "What do you want to start with?",
    );
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
      host
        .querySelector(".overlay")!
        .dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    expect(dialog()).not.toBeNull();
    expect(dialog()!.querySelector(".dialog-head button")).toBeNull();
    expect(
      [...dialog()!.querySelectorAll("button")].map((b) =>
        b.getAttribute("data-starter"),
      ),
    ).toEqual(["dev", "marketing", "support", "empty"]);
  });

  it.each([
    [
      "dev",
      "Development",
      12,
      ["Example: code review", "Example: analyze an error"],
    ],
    ["empty", null, 0, ["Untitled"]],
  ] as const)(
    "%s: adds its pack once, and a restart offers nothing and seeds nothing",
    async (choice, folder, items, tabs) => {
      let store = await start();
      await click(choice);
      expect(dialog()).toBeNull();
      const check = () => {
        const s = store.getState();
        expect(s.libFolders.map((f) => f.name)).toEqual(folder ? [folder] : []);
        expect(s.library).toHaveLength(items);
        expect(s.library.every((i) => i.folderId === s.libFolders[0]?.id)).toBe(
          true,
        );
        expect(s.tabs.map((t) => t.title || t.content)).toEqual(tabs);
        expect(s.activeId).toBe(s.tabs[0].id);
      };
      check();
      expect(localStorage.getItem("vl.starter")).toBe("done");
      expect(shell.disk.has("state.json")).toBe(true);

      store = await start();
      expect(dialog()).toBeNull();
      check();
    },
  );

  it("is not offered again once anything was saved, even when the flag could not be kept", async () => {
    await start();
    await click("dev");
    localStorage.removeItem("vl.starter");
    const store = await start();
    expect(store.getState().ready).toBe(true);
    expect(dialog()).toBeNull();
    expect(store.getState().library).toHaveLength(12);
  });
});
