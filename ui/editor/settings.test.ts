import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { defaultEditorSettings, EDITOR_KEY } from "./settings";
import { jsonObject } from "../testing/json";

async function freshSettings() {
  vi.resetModules();
  return import("./settings");
}

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("style");
});

describe("editor settings", () => {
  it.each([
    ["missing", null, defaultEditorSettings],
    ["not JSON", "{size:", defaultEditorSettings],
    ["a JSON list", "[16]", defaultEditorSettings],
    [
      "a size of 30 and an unknown font",
      JSON.stringify({ size: 30, font: "comic" }),
      { ...defaultEditorSettings, size: 24 },
    ],
    [
      "a fraction, a wrong type and good fields",
      JSON.stringify({
        size: 12.6,
        wrap: "no",
        lineNumbers: false,
        schemeDark: "nord",
        schemeLight: "oneDark",
      }),
      {
        ...defaultEditorSettings,
        size: 13,
        lineNumbers: false,
        schemeDark: "nord",
      },
    ],
    ["a size that is not finite", '{"size":"16"}', defaultEditorSettings],
  ])("loads %s", async (_, stored, expected) => {
    if (stored !== null) localStorage.setItem(EDITOR_KEY, stored);
    const { loadEditorSettings } = await freshSettings();
    expect(loadEditorSettings()).toEqual(expected);
  });

  it("stores the whole record, clamped, and applies it to the root", async () => {
    const { useEditorSettings } = await freshSettings();
    const s = () => useEditorSettings.getState();
    s().set({ size: 13.6, font: "jetbrains", lineHeight: "relaxed" });
    expect(JSON.parse(localStorage.getItem(EDITOR_KEY)!)).toEqual({
      ...defaultEditorSettings,
      font: "jetbrains",
      size: 14,
      lineHeight: "relaxed",
    });
    expect(Object.keys(jsonObject(localStorage.getItem(EDITOR_KEY)))).toEqual(
      Object.keys(defaultEditorSettings),
    );
    const root = document.documentElement.style;
    expect(root.getPropertyValue("--editor-font")).toContain("JetBrains Mono");
    expect(root.getPropertyValue("--editor-size")).toBe("14px");
    expect(root.getPropertyValue("--editor-lh")).toBe("1.7");
  });

  it("zooms within 11 to 24 and saves even at a limit", async () => {
    localStorage.setItem(EDITOR_KEY, JSON.stringify({ size: 24 }));
    const { useEditorSettings } = await freshSettings();
    const s = () => useEditorSettings.getState();
    s().zoom(1);
    expect(s().size).toBe(24);
    expect(jsonObject(localStorage.getItem(EDITOR_KEY)).size).toBe(24);
    for (let i = 0; i < 20; i++) s().zoom(-1);
    expect(s().size).toBe(11);
    s().zoomReset();
    expect(s().size).toBe(14);
  });

  it("keeps working when storage refuses writes", async () => {
    const { useEditorSettings } = await freshSettings();
    const spy = vi
      .spyOn(Storage.prototype, "setItem")
      .mockImplementation(() => {
        throw new Error("quota");
      });
    useEditorSettings.getState().set({ wrap: false });
    spy.mockRestore();
    expect(useEditorSettings.getState().wrap).toBe(false);
  });
});

describe("theme", () => {
  let shell: FakeShell;
  let prefersDark: boolean | null;
  let listeners: (() => void)[];

  beforeEach(() => {
    shell = new FakeShell();
    window.__VELLICOR_IPC__ = shell;
    prefersDark = false;
    listeners = [];
    window.matchMedia = ((query: string) => {
      if (prefersDark === null) throw new Error("no media queries");
      return {
        media: query,
        get matches() {
          return prefersDark;
        },
        addEventListener: (_: string, fn: () => void) => listeners.push(fn),
      } as unknown as MediaQueryList;
    });
  });
  afterEach(() => {
    delete window.__VELLICOR_IPC__;
  });

  async function freshTheme() {
    vi.resetModules();
    return (await import("./theme")).useThemeStore;
  }
  const rootTheme = () => document.documentElement.getAttribute("data-theme");

  it.each([
    ["absent on a light system", null, false, "auto", "light"],
    ["corrupt on a light system", "purple", false, "auto", "light"],
    ["absent where the system cannot be asked", null, null, "auto", "dark"],
    ["dark on a light system", "dark", false, "dark", "dark"],
  ])("vl.theme %s", async (_, stored, dark, setting, theme) => {
    if (stored !== null) localStorage.setItem("vl.theme", stored);
    prefersDark = dark;
    const store = await freshTheme();
    expect(store.getState()).toMatchObject({ setting, theme });
    expect(rootTheme()).toBe(theme);
  });

  it("follows the system only while the setting is auto, and tells the window", async () => {
    const store = await freshTheme();
    prefersDark = true;
    listeners.forEach((fn) => fn());
    expect([store.getState().theme, rootTheme()]).toEqual(["dark", "dark"]);

    store.getState().setSetting("light");
    expect(localStorage.getItem("vl.theme")).toBe("light");
    prefersDark = true;
    listeners.forEach((fn) => fn());
    expect([store.getState().theme, rootTheme()]).toEqual(["light", "light"]);

    const calls: unknown[] = [];
    shell.invoke = async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      return null as never;
    };
    store.getState().setSetting("auto");
    store.getState().setSetting("dark");
    expect(calls).toEqual([
      ["plugin:window|set_theme", { theme: null }],
      ["plugin:window|set_theme", { theme: "dark" }],
    ]);
  });
});
