import type { LibraryItem, Tab, TreeNode } from "../documents/model";
import { projectOf } from "../library/tree";
import { defineSetting, oneOfText, type SettingName } from "../platform/settings";

export type SideMode = "blocks" | "tree";

/** Expanded unless exactly "0" is stored. */
const expandedSetting = (name: SettingName) =>
  defineSetting<boolean>(name, {
    parse: (stored) => stored !== "0",
    format: (on) => (on ? "1" : "0"),
  });

export const sideOpenSetting = expandedSetting("sideOpen");
export const panelOpenSetting = expandedSetting("panelOpen");
export const sideModeSetting = defineSetting<SideMode>("sideMode", {
  parse: oneOfText<SideMode>(["blocks", "tree"], "blocks"),
  format: (mode) => mode,
});

export const readSideMode = (): SideMode => sideModeSetting.read();

/** Two letters for a rail button: the initials of two words, or the start of one. */
export function itemInitials(title: string): string {
  const words = title.split(/[^\p{L}\p{N}]+/u).filter((w) => w !== "");
  const chars =
    words.length >= 2
      ? [...words[0]][0] + [...words[1]][0]
      : [...(words[0] ?? title)].slice(0, 2).join("");
  const [first = "", ...rest] = [...chars];
  return first.toUpperCase() + rest.join("").toLowerCase();
}

/** The items offered for a tab: those for every project, and those of the tab's own. */
export function itemsForTab(
  library: LibraryItem[],
  nodes: TreeNode[],
  tab: Pick<Tab, "id" | "nodeId"> | undefined,
): LibraryItem[] {
  const project =
    tab?.nodeId !== undefined ? projectOf(nodes, tab.nodeId) : null;
  return library.filter(
    (item) =>
      item.projectIds === undefined ||
      (project !== null && item.projectIds.includes(project)),
  );
}

/** Shortcut hints as the platform and the interface language write them. */
export function menuShortcutLabel(lang: string, platform = navigator.platform) {
  const mac = /Mac|iPhone|iPad/.test(platform);
  return (key: string, shift = false) =>
    mac
      ? `⌘${shift ? "⇧" : ""}${key}`
      : `${lang === "de" ? "Strg+" : "Ctrl+"}${shift ? "Shift+" : ""}${key}`;
}

/** A name for an item made from a selection: its first non-blank line without Markdown markers. */
export function suggestItemName(text: string): string {
  const line = text.split(/\r?\n/).find((l) => /\S/.test(l)) ?? "";
  const name = line.replace(/^[#>*\-\s]+/, "").trim();
  if (name.length <= 40) return name;
  return `${name.slice(0, 40).trimEnd()}…`;
}
