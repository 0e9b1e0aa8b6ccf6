// What the library panel lists, in which groups, and where a drop puts an item.
import type { LibraryFolder, LibraryItem } from "../documents/model";

export interface Visibility {
  search: string;
  mode: "here" | "all";
  activeProject: string | null;
  /** The item whose organise or share menu is open. */
  menuId: string | null;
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
  return needle === "" || item.title.toLowerCase().includes(needle);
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
