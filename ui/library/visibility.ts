// What the library panel lists, in which groups, and where a drop puts an item.
import type { LibraryFolder, LibraryItem } from "../documents/model";

export interface Visibility {
  search: string;
  mode: "here" | "all";
  activeProject: string | null;
  /** The item whose organise or share menu is open. */
  menuId: string | null;
}

// Items are replaced, never changed in place, so a cached lower-case title stays right.
const lowered = new WeakMap<LibraryItem, string>();
function lowerTitle(item: LibraryItem): string {
  let t = lowered.get(item);
  if (t === undefined) lowered.set(item, (t = item.title.toLowerCase()));
  return t;
}

export function isVisible(item: LibraryItem, v: Visibility): boolean {
  const inScope =
    item.id === v.menuId ||
    v.mode === "all" ||
    !item.projectIds ||
    item.projectIds.length === 0 ||
    (v.activeProject !== null && item.projectIds.includes(v.activeProject));
  if (!inScope) return false;
  const needle = v.search.trim().toLowerCase();
  return needle === "" || lowerTitle(item).includes(needle);
}

export interface FolderGroup {
  folder: LibraryFolder;
  items: LibraryItem[];
  /** Whether the folder's items are drawn. */
  expanded: boolean;
}

export interface LibraryGroups {
  folders: FolderGroup[];
  /** The no-folder header is drawn while any folder exists. */
  looseHeader: boolean;
  loose: LibraryItem[];
  noMatch: boolean;
  /** The rows of the sortable list, in display order. */
  sortable: string[];
}

export function groupLibrary(
  library: LibraryItem[],
  folders: LibraryFolder[],
  v: Visibility,
): LibraryGroups {
  const searching = v.search.trim() !== "";
  const visible = library.filter((i) => isVisible(i, v));
  const known = new Set(folders.map((f) => f.id));
  const groups = folders
    .map((folder) => ({
      folder,
      items: visible.filter((i) => i.folderId === folder.id),
      expanded: searching || folder.open !== false,
    }))
    .filter((g) => !searching || g.items.length > 0);
  // An item whose folder is gone stands with the items without one.
  const loose = visible.filter((i) => !i.folderId || !known.has(i.folderId));
  return {
    folders: groups,
    looseHeader: folders.length > 0,
    loose,
    noMatch: visible.length === 0 && library.length > 0,
    sortable: [
      ...groups.flatMap((g) => (g.expanded ? g.items.map((i) => i.id) : [])),
      ...loose.map((i) => i.id),
    ],
  };
}

export const FOLDER_TARGET = "f:";
export const NO_FOLDER_TARGET = "f:none";
export const folderTarget = (id: string | null) =>
  id === null ? NO_FOLDER_TARGET : FOLDER_TARGET + id;

export interface LibraryMove {
  id: string;
  folderId: string | null;
  beforeId: string | null;
}

/** The `moveLib` a drop asks for, or null when it changes nothing. */
export function dropMove(
  library: LibraryItem[],
  activeId: string,
  overId: string | null,
): LibraryMove | null {
  if (overId === null || overId === activeId) return null;
  if (!library.some((i) => i.id === activeId)) return null;
  if (overId.startsWith(FOLDER_TARGET)) {
    const folderId =
      overId === NO_FOLDER_TARGET ? null : overId.slice(FOLDER_TARGET.length);
    return { id: activeId, folderId, beforeId: null };
  }
  const from = library.findIndex((i) => i.id === activeId);
  const to = library.findIndex((i) => i.id === overId);
  if (to < 0) return null;
  const target = library[to];
  const folderId = target.folderId ?? null;
  const sameFolder = (library[from].folderId ?? null) === folderId;
  if (from < to && sameFolder)
    return { id: activeId, folderId, beforeId: library[to + 1]?.id ?? null };
  return { id: activeId, folderId, beforeId: target.id };
}

// Fixed heights, so that only the rows in view need to exist: the list may hold thousands of items.
export const ROW_HEIGHT = 32;
export const HEADER_HEIGHT = 30;
export const LOOSE_HEADER_HEIGHT = 36;

export type ListEntry =
  | { kind: "folder"; group: FolderGroup; top: number; height: number }
  | { kind: "loose"; count: number; top: number; height: number }
  | {
      kind: "row";
      item: LibraryItem;
      inFolder: boolean;
      top: number;
      height: number;
    };

type DistributiveOmit<T, K extends PropertyKey> = T extends unknown
  ? Omit<T, K>
  : never;

/** The drawn entries from top to bottom, each with its place. */
export function listEntries(groups: LibraryGroups): ListEntry[] {
  const out: ListEntry[] = [];
  let top = 0;
  const push = (e: DistributiveOmit<ListEntry, "top">) => {
    out.push({ ...e, top });
    top += e.height;
  };
  for (const group of groups.folders) {
    push({ kind: "folder", group, height: HEADER_HEIGHT });
    if (group.expanded)
      for (const item of group.items)
        push({ kind: "row", item, inFolder: true, height: ROW_HEIGHT });
  }
  if (groups.looseHeader)
    push({
      kind: "loose",
      count: groups.loose.length,
      height: LOOSE_HEADER_HEIGHT,
    });
  for (const item of groups.loose)
    push({ kind: "row", item, inFolder: false, height: ROW_HEIGHT });
  return out;
}

/** The entries that meet the window from `top` down `height` pixels, and any that must stay drawn. */
export function entriesInView(
  entries: ListEntry[],
  top: number,
  height: number,
  keep: string | null = null,
): ListEntry[] {
  // The entries stand in order of their places: find the first that reaches into the window.
  let lo = 0;
  let hi = entries.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (entries[mid].top + entries[mid].height > top) hi = mid;
    else lo = mid + 1;
  }
  const out: ListEntry[] = [];
  for (let i = lo; i < entries.length && entries[i].top < top + height; i++)
    out.push(entries[i]);
  if (
    keep !== null &&
    !out.some((e) => e.kind === "row" && e.item.id === keep)
  ) {
    const kept = entries.find((e) => e.kind === "row" && e.item.id === keep);
    if (kept) out.push(kept);
  }
  return out;
}
