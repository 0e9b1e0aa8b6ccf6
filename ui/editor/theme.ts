import { create } from "zustand";
import { windowOps } from "../platform/windowOps";
import { defineSetting, oneOfText } from "../platform/settings";

export type ThemeSetting = "auto" | "light" | "dark";
export type Theme = "light" | "dark";

/** Anything else stored, or unreadable storage, counts as no choice. */
const themeSetting = defineSetting<ThemeSetting>("theme", {
  parse: oneOfText<ThemeSetting>(["auto", "light", "dark"], "auto"),
  format: (value) => value,
});

export function readThemeSetting(): ThemeSetting {
  return themeSetting.read();
}

function systemQuery(): MediaQueryList | null {
  try {
    return window.matchMedia?.("(prefers-color-scheme: dark)") ?? null;
  } catch {
    return null;
  }
}

/** "auto" is dark unless the system can be asked and prefers light. */
export function resolveTheme(setting: ThemeSetting): Theme {
  if (setting !== "auto") return setting;
  const query = systemQuery();
  return query && !query.matches ? "light" : "dark";
}

function applyTheme(theme: Theme, setting: ThemeSetting): void {
  try {
    document.documentElement.setAttribute("data-theme", theme);
  } catch {
    // Nothing to mark without a document.
  }
  windowOps.setTheme(setting === "auto" ? null : theme).catch(() => {});
}

export interface ThemeState {
  setting: ThemeSetting;
  theme: Theme;
  setSetting: (setting: ThemeSetting) => void;
}

export const useThemeStore = create<ThemeState>()((set, get) => {
  const setting = readThemeSetting();
  const theme = resolveTheme(setting);
  applyTheme(theme, setting);

  const query = systemQuery();
  const follow = () => {
    const { setting: current } = get();
    if (current !== "auto") return;
    const next = resolveTheme(current);
    applyTheme(next, current);
    set({ theme: next });
  };
  try {
    query?.addEventListener("change", follow);
  } catch {
    // An old query object without events: the theme then follows on reload.
  }

  return {
    setting,
    theme,
    setSetting: (next) => {
      themeSetting.write(next);
      const resolved = resolveTheme(next);
      applyTheme(resolved, next);
      set({ setting: next, theme: resolved });
    },
  };
});
