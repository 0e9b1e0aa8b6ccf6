import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { declaredSettings, defineSetting, SETTING_KEYS, type SettingName } from "./settings";

const UI = join(import.meta.dirname, "..");
const REGISTRY = "platform/settings.ts";

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return e.name === "testing" ? [] : sources(path);
    return /\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [path] : [];
  });
}

// The modules that own a setting declare it when they load: every source that declares one.
const owners = sources(UI).filter(
  (file) => relative(UI, file) !== REGISTRY && /\bdefineSetting\b/.test(readFileSync(file, "utf8")),
);
beforeAll(async () => {
  for (const file of owners) await import(/* @vite-ignore */ file);
});

const setting = (name: SettingName) => {
  const found = declaredSettings().get(name);
  if (!found) throw new Error(`${name} is not declared`);
  return found;
};

describe("the settings registry", () => {
  it("is the only source naming a stored key or local storage", () => {
    const found: string[] = [];
    for (const file of sources(UI)) {
      const rel = relative(UI, file);
      const text = readFileSync(file, "utf8");
      if (rel !== REGISTRY && /["'`]vl\./.test(text)) found.push(`${rel}: a key`);
      const storageAllowed = [REGISTRY, "documents/persistence.ts"];
      if (!storageAllowed.includes(rel) && /\b(local|session)Storage\b/.test(text)) {
        found.push(`${rel}: local storage`);
      }
    }
    expect(found).toEqual([]);
  });

  it("has every key declared by exactly one module", () => {
    expect([...declaredSettings().keys()].sort()).toEqual(Object.keys(SETTING_KEYS).sort());
    for (const [name, s] of declaredSettings()) expect(s.key).toBe(SETTING_KEYS[name]);
  });

  it("refuses a second declaration of a setting", () => {
    expect(() => defineSetting("theme", { parse: () => 0, format: String })).toThrow(/theme is declared twice/);
  });
});

describe("stored values", () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => vi.restoreAllMocks());

  const speechDefaults = {
    language: "",
    device: "",
    dir: "",
    mode: "toggle",
    key: "Ctrl+Alt+D",
    mouse: 0,
    sound: true,
  };
  const quickDefaults = {
    enabled: true,
    shortcut: "Ctrl+Alt+Shift+P",
    background: false,
    autopaste: false,
    chosen: false,
  };
  const aiDefaults = { provider: "ollama", url: "http://localhost:11434/v1", model: "", per: {} };

  it.each<[SettingName, string | null, unknown]>([
    ["theme", null, "auto"],
    ["theme", "Dark", "auto"],
    ["theme", "", "auto"],
    ["theme", "light", "light"],
    ["lang", "xx", "auto"],
    ["lang", '"de"', "auto"],
    ["lang", "fr", "fr"],
    ["settingsTab", null, null],
    ["settingsTab", "nonsense", "nonsense"],
    ["sideOpen", null, true],
    ["sideOpen", "false", true],
    ["sideOpen", "0", false],
    ["panelOpen", "00", true],
    ["sideMode", "Tree", "blocks"],
    ["sideMode", "tree", "tree"],
    ["autoUpdate", "true", false],
    ["autoUpdate", "1", true],
    ["autoUpdateLast", "soon", 0],
    ["autoUpdateLast", "Infinity", 0],
    ["autoUpdateLast", "", 0],
    ["autoUpdateLast", "1700000000000", 1700000000000],
    ["starter", null, false],
    ["starter", "yes", false],
    ["starter", "done", true],
    ["dialogFolders", "{", {}],
    ["dialogFolders", "[1,2]", {}],
    ["dialogFolders", '{"prompt":"relative/x","share":7,"result":"/r","other":"/o"}', { result: "/r" }],
    ["editor", "{", expect.objectContaining({ size: 14, font: "system" })],
    ["editor", "[]", expect.objectContaining({ size: 14, wrap: true })],
    ["editor", '{"size":99,"font":"comic","wrap":"no"}', expect.objectContaining({ size: 24, font: "system", wrap: true })],
    ["editor", '{"size":"12"}', expect.objectContaining({ size: 14 })],
    ["ai", "{", aiDefaults],
    ["ai", "null", aiDefaults],
    ["ai", '{"provider":"openai","url":"http://evil.example/v1","model":3}', { provider: "openai", url: "https://api.openai.com/v1", model: "", per: {} }],
    ["quick", "{", quickDefaults],
    ["quick", '{"shortcut":"  ","enabled":"yes","chosen":1}', quickDefaults],
    ["speech", "{", speechDefaults],
    ["speech", '"text"', speechDefaults],
    ["speech", '{"language":"xx","mode":"push","mouse":2,"sound":0,"key":5}', { ...speechDefaults, sound: true }],
  ])("%s stored as %j reads as %j", (name, stored, expected) => {
    const s = setting(name);
    if (stored !== null) localStorage.setItem(s.key, stored);
    expect(s.read()).toEqual(expected);
  });

  it("reads every setting from unreadable storage without throwing", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const read = Object.fromEntries([...declaredSettings()].map(([name, s]) => [name, s.read()]));
    expect(read).toMatchObject({ theme: "auto", lang: "auto", starter: true, sideOpen: true, autoUpdate: false });
  });

  it("writes to refused storage without throwing and keeps nothing", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    for (const s of declaredSettings().values()) expect(() => s.write(s.read())).not.toThrow();
    expect(localStorage.length).toBe(0);
  });

  it("reads back what it wrote, for every setting", () => {
    for (const [name, s] of declaredSettings()) {
      const before = s.read();
      s.write(before);
      expect(localStorage.getItem(s.key)).not.toBeNull();
      // No section stored is written as the first one.
      expect(s.read()).toEqual(name === "settingsTab" ? "general" : before);
    }
  });
});
