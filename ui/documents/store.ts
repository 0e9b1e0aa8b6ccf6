import { create } from "zustand";
import { descendantsOf, moveTreeNode, projectOf } from "../library/tree";
import type { SyncedState } from "../sync/syncedState";
import { currentLanguage } from "../texts";
import { acceptStoredState } from "./accept";
import {
  isOpenTab,
  isWorthKeeping,
  newId,
  newTab,
  type Anchor,
  type DocStoreState,
  type LibraryFolder,
  type LibraryItem,
  type Tab,
  type TabImages,
  type TreeNode,
} from "./model";
import { showToast } from "../shell/pageDialogs";
import { translate } from "../texts";
import {
  flushSaves,
  keepOriginal,
  loadStoreFile,
  saveStoreFile,
  scheduleSave,
  StoreReadError,
} from "./persistence";
import {
  markStarterDone,
  isStarterDone,
  starterPack,
  type StarterPackId,
} from "./starter";

export const STATE_FILE = "state.json";
export const IMAGES_FILE = "images.json";
const HISTORY_LIMIT = 100;
// A store plugin that never answers must not leave the window loading forever.
export const LOAD_TIMEOUT_MS = 15_000;

/** What a project file brings in. */
export interface ProjectImport {
  rootId: string;
  nodes: TreeNode[];
  tabs: Tab[];
  images: TabImages;
  library: LibraryItem[];
  firstTabId?: string;
}

export type NewLibraryItem = Pick<LibraryItem, "kind" | "title" | "content"> &
  Partial<LibraryItem>;

export interface DocStore extends DocStoreState {
  ready: boolean;
  starter: boolean;
  images: TabImages;
  rev: Record<string, number>;
  /**
   * Set when a store file exists but could not be read (the file and why).
   * The window then takes no work, and nothing is saved over the file.
   */
  loadError: string | null;

  init: () => Promise<void>;
  applyStarter: (packId: StarterPackId | null) => Promise<void>;

  addTab: (fields?: Partial<Tab>) => string;
  closeTab: (id: string) => void;
  deleteTab: (id: string) => void;
  setActive: (id: string) => void;
  openDoc: (id: string) => void;
  updateTab: (id: string, fields: Partial<Tab>) => void;
  setVar: (id: string, name: string, value: string) => void;

  setAnchors: (id: string, anchors: Anchor[]) => void;
  replaceAnchorText: (id: string, anchorId: string, text: string) => void;
  addImage: (id: string, anchorId: string, dataUrl: string) => void;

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

  addProject: (name: string) => string;
  addFolder: (parentId: string, name: string) => string;
  addPrompt: (parentId: string, title: string) => string;
  attachTab: (tabId: string, parentId: string) => void;
  renameNode: (id: string, name: string) => void;
  deleteNode: (id: string) => void;
  moveNode: (
    id: string,
    parentId: string | null,
    beforeId: string | null,
  ) => void;
  toggleNode: (id: string, open?: boolean) => void;
  importProject: (project: ProjectImport) => void;

  applySync: (synced: SyncedState) => void;
}

function withoutKey<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!Object.hasOwn(map, key)) return map;
  const { [key]: _gone, ...rest } = map;
  return rest;
}

function mapTab(tabs: Tab[], id: string, change: (tab: Tab) => Tab): Tab[] {
  return tabs.map((tab) => (tab.id === id ? change(tab) : tab));
}

function expand(nodes: TreeNode[], id: string | null): TreeNode[] {
  return nodes.map((node) =>
    node.id === id && node.open !== true ? { ...node, open: true } : node,
  );
}

/** The active tab after tabs went away: the current one, else the first open one, else a new one. */
function keepActive(tabs: Tab[], activeId: string) {
  const open = tabs.filter(isOpenTab);
  if (open.some((tab) => tab.id === activeId)) return { tabs, activeId };
  if (open.length > 0) return { tabs, activeId: open[0].id };
  const fresh = newTab();
  return { tabs: [...tabs, fresh], activeId: fresh.id };
}

/** Equal as JSON values, whatever the order of the members. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || !a || !b) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const list = b as unknown[];
    return a.length === list.length && a.every((v, i) => sameJson(v, list[i]));
  }
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x).filter((k) => x[k] !== undefined);
  return (
    keys.length === Object.keys(y).filter((k) => y[k] !== undefined).length &&
    keys.every((k) => Object.hasOwn(y, k) && sameJson(x[k], y[k]))
  );
}

/**
 * Before the first save writes what could be taken over of a stored value,
 * the file as it was is kept beside it, and the user is told. Without that
 * copy the file counts as unreadable, so that nothing is saved over it.
 */
async function keepWhatAcceptanceChanged(
  name: string,
  stored: unknown,
  accepted: unknown,
) {
  if (stored === undefined || sameJson(stored, accepted)) return;
  let copy: string;
  try {
    copy = await keepOriginal(name);
  } catch (e) {
    const why = e instanceof Error ? e.message : String(e);
    throw new StoreReadError(
      name,
      `${name} is left as it is, since no copy of it could be kept: ${why}`,
    );
  }
  showToast(translate("store.keptOriginal", { file: copy }), "error");
}

function timeout(ms: number): Promise<never> {
  return new Promise((_, reject) =>
    setTimeout(() => reject(new Error("the store files did not answer")), ms),
  );
}

let initRun: Promise<void> | null = null;

export const useDocStore = create<DocStore>()((set, get) => ({
  tabs: [],
  activeId: "",
  library: [],
  libFolders: [],
  nodes: [],
  ready: false,
  starter: false,
  images: {},
  rev: {},
  loadError: null,

  init: () => {
    initRun ??= (async () => {
      try {
        const load = async () => {
          const stored = await loadStoreFile(STATE_FILE);
          const storedImages = await loadStoreFile(IMAGES_FILE);
          return { stored, storedImages };
        };
        const { stored, storedImages } = await Promise.race([
          load(),
          timeout(LOAD_TIMEOUT_MS),
        ]);
        const starter = stored === undefined && !isStarterDone();
        const { state, images } = acceptStoredState(stored, storedImages, {
          starterPending: starter,
        });
        await keepWhatAcceptanceChanged(STATE_FILE, stored, state);
        await keepWhatAcceptanceChanged(IMAGES_FILE, storedImages, images);
        set({ ...state, images, ready: true, starter, loadError: null });
      } catch (e) {
        // Another try reads the files afresh, once the user has seen to them.
        initRun = null;
        set({ loadError: e instanceof Error ? e.message : String(e) });
        throw e;
      }
    })();
    return initRun;
  },

  applyStarter: async (packId) => {
    markStarterDone();
    const pack =
      packId === null ? null : starterPack(packId, currentLanguage());
    if (!pack) {
      set((s) => ({ starter: false, library: [...s.library] }));
    } else {
      set((s) => {
        const folderId = newId();
        const items: LibraryItem[] = pack.blocks.map((block, i) => ({
          id: newId(),
          kind: block.kind,
          title: block.title,
          content: block.content,
          version: 1,
          folderId,
          origin: pack.origins[i],
        }));
        const prompts = pack.prompts.map((p) =>
          newTab({ title: p.title, content: p.content }),
        );
        const tabs = [...s.tabs.filter(isWorthKeeping), ...prompts];
        const images = Object.fromEntries(
          Object.entries(s.images).filter(([id]) =>
            tabs.some((tab) => tab.id === id),
          ),
        );
        return {
          starter: false,
          libFolders: [...s.libFolders, { id: folderId, name: pack.folder }],
          library: [...s.library, ...items],
          ...keepActive(tabs, prompts[0]?.id ?? s.activeId),
          images,
        };
      });
    }
    await flushSaves();
  },

  addTab: (fields = {}) => {
    const tab = newTab(fields);
    set((s) => ({ tabs: [...s.tabs, tab], activeId: tab.id }));
    return tab.id;
  },

  closeTab: (id) =>
    set((s) => {
      const tab = s.tabs.find((t) => t.id === id);
      if (!tab) return s;
      const openIndex = s.tabs.filter(isOpenTab).indexOf(tab);
      let tabs: Tab[];
      let images = s.images;
      if (isWorthKeeping(tab)) {
        tabs = mapTab(s.tabs, id, (t) => ({
          ...t,
          open: false,
          closedAt: Date.now(),
        }));
      } else {
        tabs = s.tabs.filter((t) => t !== tab);
        images = withoutKey(s.images, id);
      }
      const open = tabs.filter(isOpenTab);
      if (open.length === 0) {
        const fresh = newTab();
        return { tabs: [...tabs, fresh], activeId: fresh.id, images };
      }
      if (s.activeId !== id) return { tabs, images };
      const next = openIndex > 0 ? open[openIndex - 1] : open[0];
      return { tabs, images, activeId: next.id };
    }),

  deleteTab: (id) =>
    set((s) => {
      const tab = s.tabs.find((t) => t.id === id);
      if (!tab || tab.nodeId !== undefined) return s;
      const tabs = s.tabs.filter((t) => t !== tab);
      return {
        ...keepActive(tabs, s.activeId),
        images: withoutKey(s.images, id),
      };
    }),

  setActive: (id) =>
    set((s) =>
      s.activeId !== id && s.tabs.some((t) => t.id === id)
        ? { activeId: id }
        : s,
    ),

  openDoc: (id) =>
    set((s) => {
      const tab = s.tabs.find((t) => t.id === id);
      if (!tab) return s;
      if (isOpenTab(tab) && s.activeId === id) return s;
      const tabs = isOpenTab(tab)
        ? s.tabs
        : mapTab(s.tabs, id, (t) => ({ ...t, open: true }));
      return { tabs, activeId: id };
    }),

  updateTab: (id, fields) =>
    set((s) => {
      if (!s.tabs.some((t) => t.id === id)) return s;
      return {
        tabs: mapTab(s.tabs, id, (t) => {
          const next: Tab = { ...t, ...fields, id: t.id };
          if ("title" in fields && !("autoTitle" in fields))
            delete next.autoTitle;
          return next;
        }),
      };
    }),

  setVar: (id, name, value) =>
    set((s) =>
      s.tabs.some((t) => t.id === id)
        ? {
            tabs: mapTab(s.tabs, id, (t) => ({
              ...t,
              vars: { ...t.vars, [name]: value },
            })),
          }
        : s,
    ),

  setAnchors: (id, anchors) =>
    set((s) => {
      if (!s.tabs.some((t) => t.id === id)) return s;
      const tabs = mapTab(s.tabs, id, (t) => ({ ...t, anchors }));
      const entry = s.images[id];
      if (!entry) return { tabs };
      const ids = new Set(anchors.map((a) => a.id));
      const kept = Object.entries(entry).filter(([anchorId]) =>
        ids.has(anchorId),
      );
      // Typing moves anchors on every key; the image file is rewritten only
      // when a picture actually goes.
      if (kept.length === Object.keys(entry).length) return { tabs };
      return { tabs, images: { ...s.images, [id]: Object.fromEntries(kept) } };
    }),

  replaceAnchorText: (id, anchorId, text) =>
    set((s) => {
      const tab = s.tabs.find((t) => t.id === id);
      const anchor = tab?.anchors.find((a) => a.id === anchorId);
      if (!tab || !anchor) return s;
      const delta = text.length - (anchor.to - anchor.from);
      const content =
        tab.content.slice(0, anchor.from) + text + tab.content.slice(anchor.to);
      const anchors = tab.anchors.map((a) => {
        if (a === anchor) return { ...a, to: a.from + text.length };
        if (a.from >= anchor.to)
          return { ...a, from: a.from + delta, to: a.to + delta };
        return a;
      });
      return { tabs: mapTab(s.tabs, id, (t) => ({ ...t, content, anchors })) };
    }),

  addImage: (id, anchorId, dataUrl) =>
    set((s) => {
      const tab = s.tabs.find((t) => t.id === id);
      if (!tab?.anchors.some((a) => a.id === anchorId)) return s;
      return {
        images: { ...s.images, [id]: { ...s.images[id], [anchorId]: dataUrl } },
      };
    }),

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

  addProject: (name) => {
    const node: TreeNode = {
      id: newId(),
      parentId: null,
      kind: "project",
      name,
    };
    set((s) => ({ nodes: [...s.nodes, node] }));
    return node.id;
  },

  addFolder: (parentId, name) => {
    const node: TreeNode = { id: newId(), parentId, kind: "folder", name };
    set((s) => ({ nodes: [...expand(s.nodes, parentId), node] }));
    return node.id;
  },

  addPrompt: (parentId, title) => {
    const nodeId = newId();
    const tab = newTab({ title, nodeId });
    const node: TreeNode = {
      id: nodeId,
      parentId,
      kind: "prompt",
      name: "",
      tabId: tab.id,
    };
    set((s) => ({
      nodes: [...expand(s.nodes, parentId), node],
      tabs: [...s.tabs, tab],
      activeId: tab.id,
    }));
    return tab.id;
  },

  attachTab: (tabId, parentId) =>
    set((s) => {
      const tab = s.tabs.find((t) => t.id === tabId);
      if (!tab || tab.nodeId !== undefined) return s;
      const node: TreeNode = {
        id: newId(),
        parentId,
        kind: "prompt",
        name: "",
        tabId,
      };
      return {
        nodes: [...expand(s.nodes, parentId), node],
        tabs: mapTab(s.tabs, tabId, (t) => ({ ...t, nodeId: node.id })),
      };
    }),

  renameNode: (id, name) =>
    set((s) => {
      const node = s.nodes.find((n) => n.id === id);
      if (!node) return s;
      if (node.kind === "prompt") {
        return node.tabId !== undefined &&
          s.tabs.some((t) => t.id === node.tabId)
          ? { tabs: mapTab(s.tabs, node.tabId, (t) => ({ ...t, title: name })) }
          : s;
      }
      return { nodes: s.nodes.map((n) => (n.id === id ? { ...n, name } : n)) };
    }),

  deleteNode: (id) =>
    set((s) => {
      if (!s.nodes.some((n) => n.id === id)) return s;
      const gone = descendantsOf(s.nodes, id);
      gone.add(id);
      const goneTabs = new Set(
        s.nodes
          .filter(
            (n) =>
              gone.has(n.id) && n.kind === "prompt" && n.tabId !== undefined,
          )
          .map((n) => n.tabId as string),
      );
      const images = Object.keys(s.images).some((t) => goneTabs.has(t))
        ? Object.fromEntries(
            Object.entries(s.images).filter(([t]) => !goneTabs.has(t)),
          )
        : s.images;
      const library = s.library.map((item) => {
        if (!item.projectIds?.some((p) => gone.has(p))) return item;
        const kept = item.projectIds.filter((p) => !gone.has(p));
        const { projectIds: _old, ...rest } = item;
        return kept.length > 0 ? { ...rest, projectIds: kept } : rest;
      });
      const tabs = s.tabs.filter((t) => !goneTabs.has(t.id));
      return {
        ...keepActive(tabs, s.activeId),
        images,
        library,
        nodes: s.nodes.filter((n) => !gone.has(n.id)),
      };
    }),

  moveNode: (id, parentId, beforeId) =>
    set((s) => {
      const nodes = moveTreeNode(s.nodes, id, parentId, beforeId);
      if (nodes === s.nodes) return s;
      return { nodes: parentId === null ? nodes : expand(nodes, parentId) };
    }),

  toggleNode: (id, open) =>
    set((s) =>
      s.nodes.some((n) => n.id === id)
        ? {
            nodes: s.nodes.map((n) =>
              n.id === id ? { ...n, open: open ?? n.open === false } : n,
            ),
          }
        : s,
    ),

  importProject: (project) =>
    set((s) => ({
      nodes: [...s.nodes, ...project.nodes],
      tabs: [...s.tabs, ...project.tabs],
      library: [...s.library, ...project.library],
      images: { ...s.images, ...project.images },
      ...(project.firstTabId ? { activeId: project.firstTabId } : {}),
    })),

  applySync: (synced) =>
    set((s) => {
      const localNodes = new Map(s.nodes.map((n) => [n.id, n]));
      const nodes: TreeNode[] = synced.nodes.map((n) => {
        const open = localNodes.get(n.id)?.open;
        return open === undefined ? { ...n } : { ...n, open };
      });
      const localTabs = new Map(s.tabs.map((t) => [t.id, t]));
      const images: TabImages = { ...s.images };
      const rev = { ...s.rev };
      let revChanged = false;
      const docTabs = synced.docs.map((doc) => {
        images[doc.id] = doc.images;
        const local = localTabs.get(doc.id);
        const vars = JSON.stringify(doc.vars);
        const anchors = JSON.stringify(doc.anchors);
        if (
          local &&
          local.title === doc.title &&
          local.content === doc.content &&
          local.nodeId === doc.nodeId &&
          local.autoTitle === doc.autoTitle &&
          JSON.stringify(local.vars) === vars &&
          JSON.stringify(local.anchors) === anchors
        ) {
          return local;
        }
        if (
          local &&
          (local.content !== doc.content ||
            JSON.stringify(local.anchors) !== anchors)
        ) {
          rev[doc.id] = (rev[doc.id] ?? 0) + 1;
          revChanged = true;
        }
        const base: Tab = local ?? { ...newTab({ id: doc.id }), open: false };
        const { autoTitle: _old, ...rest } = base;
        return {
          ...rest,
          id: doc.id,
          nodeId: doc.nodeId,
          title: doc.title,
          content: doc.content,
          vars: doc.vars,
          anchors: doc.anchors,
          ...(doc.autoTitle ? { autoTitle: true as const } : {}),
        };
      });
      const syncedIds = new Set(synced.docs.map((d) => d.id));
      for (const tab of s.tabs) {
        if (tab.nodeId !== undefined && !syncedIds.has(tab.id))
          delete images[tab.id];
      }
      // A loose tab that another device filed arrives as a document: one tab per id.
      const tabs = [
        ...s.tabs.filter((t) => t.nodeId === undefined && !syncedIds.has(t.id)),
        ...docTabs,
      ];
      const localFolders = new Map(s.libFolders.map((f) => [f.id, f]));
      const libFolders: LibraryFolder[] = synced.folders.map((f) => {
        const open = localFolders.get(f.id)?.open;
        return open === undefined ? { ...f } : { ...f, open };
      });
      return {
        nodes,
        ...keepActive(tabs, s.activeId),
        images,
        ...(revChanged ? { rev } : {}),
        libFolders,
        library: synced.library,
      };
    }),
}));

function storedState(): DocStoreState {
  const { tabs, activeId, library, libFolders, nodes } = useDocStore.getState();
  return { tabs, activeId, library, libFolders, nodes };
}

useDocStore.subscribe((state, prev) => {
  // While the starter choice is open nothing is the user's yet; a save would count as an answer, so a
  // window closed before choosing would never offer the choice again. The choice itself saves.
  if (!state.ready || state.starter) return;
  if (
    state.tabs !== prev.tabs ||
    state.activeId !== prev.activeId ||
    state.library !== prev.library ||
    state.libFolders !== prev.libFolders ||
    state.nodes !== prev.nodes
  ) {
    scheduleSave(STATE_FILE, () => saveStoreFile(STATE_FILE, storedState()));
  }
  if (state.images !== prev.images) {
    scheduleSave(IMAGES_FILE, () =>
      saveStoreFile(IMAGES_FILE, useDocStore.getState().images),
    );
  }
});

export { flushSaves };
