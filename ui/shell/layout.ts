import type { LibraryItem, Tab, TreeNode } from "../documents/model";
import { projectOf } from "../library/tree";

export const SIDE_OPEN_KEY = "vl.sideOpen";
export const PANEL_OPEN_KEY = "vl.panelOpen";
export const SIDE_MODE_KEY = "vl.sideMode";

export type SideMode = "blocks" | "tree";

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // The layout then holds for this page only.
  }
}

/** Expanded unless exactly "0" is stored. */
export const readExpanded = (key: string) => read(key) !== "0";
export const readSideMode = (): SideMode =>
  read(SIDE_MODE_KEY) === "tree" ? "tree" : "blocks";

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
