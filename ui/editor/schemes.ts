import type { Extension } from "@codemirror/state";
import { oneDark } from "@codemirror/theme-one-dark";
import { dracula } from "@uiw/codemirror-theme-dracula";
import { githubDark, githubLight } from "@uiw/codemirror-theme-github";
import { nord } from "@uiw/codemirror-theme-nord";
import { solarizedLight } from "@uiw/codemirror-theme-solarized";
import type { DarkScheme, EditorSettings, LightScheme } from "./settings";
import type { Theme } from "./theme";

const schemes: Record<DarkScheme | LightScheme, Extension> = {
  oneDark,
  dracula,
  nord,
  githubDark,
  // The component's own look; the style sheet recolours it in the light theme.
  light: [],
  githubLight,
  solarizedLight,
};

export function pickEditorScheme(
  theme: Theme,
  settings: Pick<EditorSettings, "schemeDark" | "schemeLight">,
): { key: DarkScheme | LightScheme; ext: Extension } {
  const key = theme === "dark" ? settings.schemeDark : settings.schemeLight;
  return { key, ext: schemes[key] };
}
