export const SETTINGS_TAB_KEY = "vl.settingsTab";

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
  try {
    return localStorage.getItem(SETTINGS_TAB_KEY);
  } catch {
    return null;
  }
}

export function writeSettingsTab(id: SettingsSectionId): void {
  try {
    localStorage.setItem(SETTINGS_TAB_KEY, id);
  } catch {
    // The dialog then opens on the first section next time.
  }
}
