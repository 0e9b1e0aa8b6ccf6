import { supportedLanguages, tableText, translate } from "../platform/texts";

/** Where the text of a locked reference comes from. */
export interface AnchorRef {
  kind: "block" | "tab";
  srcId: string;
  /** Kind "tab" only: the source tab's file at insertion. */
  srcPath?: string;
  title: string;
  /** A block's version in decimal, or the text revision of a source tab. */
  rev: string;
  base: string;
  ignored?: string;
}

/** A locked range of a tab's content, in UTF-16 code units. */
export interface Anchor {
  id: string;
  from: number;
  to: number;
  /** Absent for an image anchor, whose picture lies in `TabImages`. */
  ref?: AnchorRef;
}

export interface Tab {
  id: string;
  title: string;
  content: string;
  vars: Record<string, string>;
  anchors: Anchor[];
  nodeId?: string;
  open?: boolean;
  closedAt?: number;
  autoTitle?: boolean;
  path?: string;
}

export type TreeNodeKind = "project" | "folder" | "prompt";

export interface TreeNode {
  id: string;
  parentId: string | null;
  kind: TreeNodeKind;
  /** "" for a prompt node, whose label is its tab's title. */
  name: string;
  tabId?: string;
  open?: boolean;
}

export type LibraryItemKind = "snippet" | "template";

export interface HistoryEntry {
  v: number;
  title: string;
  content: string;
  at: number;
}

export interface LibraryItem {
  id: string;
  kind: LibraryItemKind;
  title: string;
  content: string;
  version: number;
  history?: HistoryEntry[];
  projectIds?: string[];
  folderId?: string;
  origin?: string;
}

export interface LibraryFolder {
  id: string;
  name: string;
  open?: boolean;
}

/** Tab id → anchor id → data URL, kept apart from the tabs. */
export type TabImages = Record<string, Record<string, string>>;

export interface DocStoreState {
  tabs: Tab[];
  activeId: string;
  library: LibraryItem[];
  libFolders: LibraryFolder[];
  nodes: TreeNode[];
}

export function newId(): string {
  return crypto.randomUUID();
}

export function isOpenTab(tab: Pick<Tab, "open">): boolean {
  return tab.open !== false;
}

export function isContainer(node: Pick<TreeNode, "kind">): boolean {
  return node.kind === "project" || node.kind === "folder";
}

/** Closing a tab that is not worth keeping discards it. */
export function isWorthKeeping(tab: Tab): boolean {
  return (
    tab.nodeId !== undefined ||
    tab.content.trim() !== "" ||
    tab.anchors.length > 0
  );
}

let defaultTitles: Set<string> | null = null;

/**
 * The title to show for a tab. A new tab's title is stored as the text of its language at that moment; shown,
 * the default of any language reads as the one in force, until the user names the tab otherwise.
 */
export function shownTitle(title: string): string {
  const current = translate("common.untitled");
  if (title === current) return title;
  defaultTitles ??= new Set(supportedLanguages.map((lang) => tableText(lang, "common.untitled") ?? ""));
  return defaultTitles.has(title) ? current : title;
}

export function newTab(fields: Partial<Tab> = {}): Tab {
  const given = Object.fromEntries(
    Object.entries(fields).filter(
      ([key, value]) => key !== "id" && value !== undefined,
    ),
  ) as Partial<Tab>;
  return {
    id: fields.id ?? newId(),
    title: translate("common.untitled"),
    content: "",
    vars: {},
    anchors: [],
    ...given,
  };
}
