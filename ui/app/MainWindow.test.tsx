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
// jsdom lays nothing out.
stubMissing(Element.prototype, "scrollIntoView", () => {});

let shell: FakeShell;
let root: Root;
let host: HTMLDivElement;
const calls: string[] = [];

async function mount() {
  vi.resetModules();
  const { MainWindow } = await import("./MainWindow");
  const store = await import("../documents/store");
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(<MainWindow />));
  return store;
}

// The first import compiles the whole page; on a loaded machine that alone can outlast a test's time limit.
beforeAll(() => import("./MainWindow"), 120_000);

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  localStorage.setItem("vl.starter", "done");
  shell = new FakeShell();
  calls.length = 0;
  const invoke = shell.invoke.bind(shell);
  shell.invoke = (cmd, args) => {
    calls.push(cmd);
    return invoke(cmd, args);
  };
  window.__VELLICOR_IPC__ = shell;
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
  delete window.__VELLICOR_IPC__;
});

const closeRequest = async (payload = {}) => {
  await act(async () => {
    for (const handler of shell.handlers.get("window://close-requested") ??
      []) {
      handler({ event: "window://close-requested", payload });
    }
    await vi.advanceTimersByTimeAsync(0);
  });
};

// A time limit against a hang only: each test loads the page anew.
describe("the main window", { timeout: 30_000 }, () => {
  it("says so when the documents cannot be loaded, instead of loading forever", async () => {
    shell.invoke = () => new Promise(() => {});
    const store = await mount();
    expect(host.querySelector(".loading")?.textContent).toBe("Loading…");
    await act(() => vi.advanceTimersByTimeAsync(store.LOAD_TIMEOUT_MS));
    expect(host.querySelector("[data-load-error]")?.getAttribute("role")).toBe(
      "alert",
    );
    expect(host.querySelector(".editor")).toBeNull();
  });

  it("writes a pending change before it closes the window", async () => {
    const store = await mount();
    expect(host.querySelector(".editor .cm-content")).not.toBeNull();
    const { activeId, updateTab } = store.useDocStore.getState();
    act(() => updateTab(activeId, { content: "unsaved" }));
    await closeRequest();
    expect(shell.stored("state.json")).toMatchObject({
      tabs: [{ content: "unsaved" }],
    });
    const written = calls.lastIndexOf("plugin:store|save");
    expect(calls.indexOf("plugin:window|destroy")).toBeGreaterThan(written);
  });

  it("waits for the keys the window had before the request, and saves what they typed", async () => {
    let keys = 0;
    Object.assign(shell, { keyEvents: () => keys });
    const store = await mount();
    const { activeId, updateTab } = store.useDocStore.getState();
    await closeRequest({ keys: 2 });
    expect(calls).not.toContain("plugin:store|save");
    // The key the web view still held arrives: the editor takes it, then its release follows.
    await act(async () => {
      keys++;
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "x" }));
      updateTab(activeId, { content: "late x" });
      keys++;
      window.dispatchEvent(new KeyboardEvent("keyup", { key: "x" }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(shell.stored("state.json")).toMatchObject({
      tabs: [{ content: "late x" }],
    });
    expect(calls).toContain("plugin:window|destroy");
  });

  it.each([
    { hidden: true, closes: false },
    { hidden: false, closes: true },
  ])(
    "with background running on, saves and closes only a window the shell did not hide (hidden: $hidden)",
    async ({ hidden, closes }) => {
      const store = await mount();
      const { useQuickSettings } = await import("../quick/settings");
      act(() => useQuickSettings.setState({ background: true }));
      const { activeId, updateTab } = store.useDocStore.getState();
      act(() => updateTab(activeId, { content: "typed last" }));
      await closeRequest({ keys: 0, hidden });
      expect(shell.stored("state.json")).toMatchObject({
        tabs: [{ content: "typed last" }],
      });
      expect(calls.includes("plugin:window|destroy")).toBe(closes);
    },
  );

  it("asks before a failed save is dropped, keeps the window on no, and saves at the next request", async () => {
    const store = await mount();
    const { activeId, updateTab } = store.useDocStore.getState();
    act(() => updateTab(activeId, { content: "unsaved" }));
    shell.failingSaves = 1;
    await closeRequest();
    // The fake's dialog answers neither button: that is "keep open".
    expect(calls).toContain("plugin:window|keep_open");
    expect(calls).toContain("plugin:dialog|message");
    expect(calls).not.toContain("plugin:window|destroy");
    expect(host.querySelector('.toast[data-toast="error"]')).not.toBeNull();
    await closeRequest();
    expect(shell.stored("state.json")).toMatchObject({
      tabs: [{ content: "unsaved" }],
    });
    expect(calls).toContain("plugin:window|destroy");
  });
});
