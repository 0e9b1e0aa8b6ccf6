// The library: blocks and their folders.
import { projectOf } from "../../library/tree";
import { newId, type LibraryFolder, type LibraryItem } from "../model";
import type { NewLibraryItem } from "../store";
import type { DocSlice } from "./shared";

/** Earlier versions kept per block. */
const HISTORY_LIMIT = 100;

export interface LibrarySlice {
  library: LibraryItem[];
  libFolders: LibraryFolder[];

  addLib: (fields: NewLibraryItem) => LibraryItem;
  updateLib: (id: string, fields: Partial<LibraryItem>) => void;
  removeLib: (id: string) => boolean;
  restoreLib: (item: LibraryItem) => void;
  setLibProjects: (id: string, projectIds: string[]) => void;
  moveLib: (
    id: string,
    folderId: string | null,
    beforeId: string | null,
  ) => void;
  addLibFolder: (name: string) => string;
  renameLibFolder: (id: string, name: string) => void;
  deleteLibFolder: (id: string) => void;
  toggleLibFolder: (id: string) => void;
}

export const createLibrarySlice: DocSlice<LibrarySlice> = (set, get) => ({
  library: [],
  libFolders: [],

  addLib: (fields) => {
    const s = get();
    const active = s.tabs.find((t) => t.id === s.activeId);
    const project =
      active?.nodeId !== undefined ? projectOf(s.nodes, active.nodeId) : null;
    const item: LibraryItem = {
      ...(project ? { projectIds: [project] } : {}),
      ...fields,
      version: 1,
      id: newId(),
    };
    set({ library: [...s.library, item] });
    return item;
  },

  updateLib: (id, fields) =>
    set((s) => {
      if (!s.library.some((item) => item.id === id)) return s;
      return {
        library: s.library.map((item) => {
          if (item.id !== id) return item;
          const next: LibraryItem = { ...item, ...fields, id: item.id };
          if (fields.content !== undefined && fields.content !== item.content) {
            next.history = [
              {
                v: item.version ?? 1,
                title: item.title,
                content: item.content,
                at: Date.now(),
              },
              ...(item.history ?? []),
            ].slice(0, HISTORY_LIMIT);
          }
          return next;
        }),
      };
    }),

  removeLib: (id) => {
    const s = get();
    const used = s.tabs.some((tab) =>
      tab.anchors.some((a) => a.ref?.kind === "block" && a.ref.srcId === id),
    );
    if (used) return false;
    if (s.library.some((item) => item.id === id)) {
      set({ library: s.library.filter((item) => item.id !== id) });
    }
    return true;
  },

  restoreLib: (item) =>
    set((s) =>
      s.library.some((i) => i.id === item.id)
        ? s
        : { library: [...s.library, item] },
    ),

  setLibProjects: (id, projectIds) =>
    set((s) => {
      if (!s.library.some((item) => item.id === id)) return s;
      const projects = new Set(
        s.nodes.filter((n) => n.kind === "project").map((n) => n.id),
      );
      const ids = [...new Set(projectIds)].filter((p) => projects.has(p));
      return {
        library: s.library.map((item) => {
          if (item.id !== id) return item;
          const { projectIds: _old, ...rest } = item;
          return ids.length > 0 ? { ...rest, projectIds: ids } : rest;
        }),
      };
    }),

  moveLib: (id, folderId, beforeId) =>
    set((s) => {
      const item = s.library.find((i) => i.id === id);
      if (!item) return s;
      if (folderId !== null && !s.libFolders.some((f) => f.id === folderId))
        return s;
      const { folderId: _old, ...rest } = item;
      const moved: LibraryItem =
        folderId === null ? rest : { ...rest, folderId };
      const library = s.library.filter((i) => i !== item);
      const at =
        beforeId === null ? -1 : library.findIndex((i) => i.id === beforeId);
      if (at < 0) library.push(moved);
      else library.splice(at, 0, moved);
      const libFolders =
        folderId === null
          ? s.libFolders
          : s.libFolders.map((f) =>
              f.id === folderId ? { ...f, open: true } : f,
            );
      return { library, libFolders };
    }),

  addLibFolder: (name) => {
    const folder: LibraryFolder = { id: newId(), name };
    set((s) => ({ libFolders: [...s.libFolders, folder] }));
    return folder.id;
  },

  renameLibFolder: (id, name) =>
    set((s) =>
      s.libFolders.some((f) => f.id === id)
        ? {
            libFolders: s.libFolders.map((f) =>
              f.id === id ? { ...f, name } : f,
            ),
          }
        : s,
    ),

  deleteLibFolder: (id) =>
    set((s) => {
      if (!s.libFolders.some((f) => f.id === id)) return s;
      return {
        libFolders: s.libFolders.filter((f) => f.id !== id),
        library: s.library.map((item) => {
          if (item.folderId !== id) return item;
          const { folderId: _gone, ...rest } = item;
          return rest;
        }),
      };
    }),

  toggleLibFolder: (id) =>
    set((s) =>
      s.libFolders.some((f) => f.id === id)
        ? {
            libFolders: s.libFolders.map((f) =>
              f.id === id ? { ...f, open: f.open === false } : f,
            ),
          }
        : s,
    ),
});
