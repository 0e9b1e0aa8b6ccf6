import { defineSetting } from "../platform/settings";

/** The section last open, as stored; picked against those shown with `pickSection`. */
const settingsTabSetting = defineSetting<string | null>("settingsTab", {
  parse: (stored) => stored,
  format: (value) => value ?? "general",
});

export const settingsSections = [
  { id: "general", label: "settings.sectionGeneral" },
  { id: "editor", label: "settings.sectionEditor" },
  { id: "ai", label: "settings.tabAi" },
  { id: "speech", label: "settings.tabSpeech" },
  { id: "quick", label: "settings.sectionQuick" },
  { id: "sync", label: "sync.section" },
] as const;

export type SettingsSectionId = (typeof settingsSections)[number]["id"];

/**
 * The section to open: the stored one when it is among those shown, else
 * "general" (a section whose feature is missing, an unknown value, no storage).
 */
export function pickSection(
  stored: string | null,
  shown: readonly SettingsSectionId[],
): SettingsSectionId {
  const found = shown.find((id) => id === stored);
  return found ?? "general";
}

export function readSettingsTab(): string | null {
  return settingsTabSetting.read();
}

/** A failed write opens the dialog on the first section next time. */
export function writeSettingsTab(id: SettingsSectionId): void {
  settingsTabSetting.write(id);
}
