import { create } from "zustand";
import { defineSetting, jsonRecord } from "../platform/settings";

export const editorFonts = {
  system: '"Cascadia Code", Consolas, Menlo, "DejaVu Sans Mono", monospace',
  sans: 'system-ui, "Segoe UI", Roboto, "Helvetica Neue", sans-serif',
  serif: 'Georgia, "Times New Roman", Cambria, serif',
  jetbrains: '"JetBrains Mono", Consolas, Menlo, monospace',
} as const;

export const lineHeights = {
  compact: 1.25,
  normal: 1.4,
  relaxed: 1.7,
} as const;

export const darkSchemes = [
  "oneDark",
  "dracula",
  "nord",
  "githubDark",
] as const;
export const lightSchemes = ["light", "githubLight", "solarizedLight"] as const;

export type EditorFont = keyof typeof editorFonts;
export type LineHeight = keyof typeof lineHeights;
export type DarkScheme = (typeof darkSchemes)[number];
export type LightScheme = (typeof lightSchemes)[number];

export interface EditorSettings {
  font: EditorFont;
  size: number;
  lineHeight: LineHeight;
  wrap: boolean;
  lineNumbers: boolean;
  schemeDark: DarkScheme;
  schemeLight: LightScheme;
}

export const MIN_FONT_SIZE = 11;
export const MAX_FONT_SIZE = 24;
export const DEFAULT_FONT_SIZE = 14;

export const defaultEditorSettings: EditorSettings = {
  font: "system",
  size: DEFAULT_FONT_SIZE,
  lineHeight: "normal",
  wrap: true,
  lineNumbers: true,
  schemeDark: "oneDark",
  schemeLight: "light",
};

export function clampFontSize(size: number): number {
  return Math.min(MAX_FONT_SIZE, Math.max(MIN_FONT_SIZE, Math.round(size)));
}

function oneOf<T extends string>(
  allowed: readonly T[],
  value: unknown,
  fallback: T,
): T {
  return allowed.includes(value as T) ? (value as T) : fallback;
}

const keysOf = <T extends object>(o: T) => Object.keys(o) as (keyof T)[];

/** Each field on its own: a wrong field takes its default, the others stay. */
export function parseEditorSettings(stored: string | null): EditorSettings {
  const d = defaultEditorSettings;
  const r = jsonRecord(stored);
  if (r === null) return { ...d };
  const size = r.size;
  return {
    font: oneOf(keysOf(editorFonts), r.font, d.font),
    size:
      typeof size === "number" && Number.isFinite(size)
        ? clampFontSize(size)
        : d.size,
    lineHeight: oneOf(keysOf(lineHeights), r.lineHeight, d.lineHeight),
    wrap: typeof r.wrap === "boolean" ? r.wrap : d.wrap,
    lineNumbers:
      typeof r.lineNumbers === "boolean" ? r.lineNumbers : d.lineNumbers,
    schemeDark: oneOf(darkSchemes, r.schemeDark, d.schemeDark),
    schemeLight: oneOf(lightSchemes, r.schemeLight, d.schemeLight),
  };
}

const editorSetting = defineSetting<EditorSettings>("editor", {
  parse: parseEditorSettings,
  format: (settings) => JSON.stringify(settings),
});
export const EDITOR_KEY = editorSetting.key;

export function loadEditorSettings(): EditorSettings {
  return editorSetting.read();
}

export function applyEditorSettings(settings: EditorSettings): void {
  try {
    const style = document.documentElement.style;
    style.setProperty("--editor-font", editorFonts[settings.font]);
    style.setProperty("--editor-size", `${settings.size}px`);
    style.setProperty("--editor-lh", String(lineHeights[settings.lineHeight]));
  } catch {
    // Without a document the style sheet's fallbacks hold.
  }
}

function record(s: EditorSettings): EditorSettings {
  return {
    font: s.font,
    size: s.size,
    lineHeight: s.lineHeight,
    wrap: s.wrap,
    lineNumbers: s.lineNumbers,
    schemeDark: s.schemeDark,
    schemeLight: s.schemeLight,
  };
}

export interface EditorSettingsState extends EditorSettings {
  set: (fields: Partial<EditorSettings>) => void;
  zoom: (step: number) => void;
  zoomReset: () => void;
}

export const useEditorSettings = create<EditorSettingsState>()((set, get) => {
  const commit = (next: EditorSettings) => {
    const settings = record(next);
    editorSetting.write(settings);
    applyEditorSettings(settings);
    set(settings);
  };
  const initial = loadEditorSettings();
  applyEditorSettings(initial);
  return {
    ...initial,
    set: (fields) => {
      const current = record(get());
      commit({
        ...current,
        ...fields,
        size: clampFontSize(fields.size ?? current.size),
      });
    },
    zoom: (step) =>
      commit({ ...record(get()), size: clampFontSize(get().size + step) }),
    zoomReset: () => commit({ ...record(get()), size: DEFAULT_FONT_SIZE }),
  };
});
