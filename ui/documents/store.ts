import { create } from "zustand";
import type { SyncedState } from "../sync/syncedState";
import { currentLanguage } from "../platform/texts";
import { acceptStoredState } from "./accept";
import {
  isWorthKeeping,
  newId,
  newTab,
  type LibraryFolder,
  type LibraryItem,
  type Tab,
  type TabImages,
  type TreeNode,
  type DocStoreState,
} from "./model";
import { showToast } from "../platform/pageDialogs";
import { translate } from "../platform/texts";
import {
  flushSaves,
  keepOriginal,
  loadStoreFile,
  prepareSave,
  saveStoreFile,
  scheduleSave,
  storeAnswers,
  StoreReadError,
} from "./persistence";
import { createImagesSlice, type ImagesSlice } from "./slices/images";
import { createLibrarySlice, type LibrarySlice } from "./slices/library";
import { keepActive } from "./slices/shared";
import { createTabsSlice, type TabsSlice } from "./slices/tabs";
import { createTreeSlice, type TreeSlice } from "./slices/tree";
import {
  markStarterDone,
  isStarterDone,
  starterPack,
  type StarterPackId,
} from "./starter";

export const STATE_FILE = "state.json";
export const IMAGES_FILE = "images.json";
// A store plugin that never answers must not leave the window loading forever. The bound is on its
// first answer, not on the load: reading a big store takes as long as its size asks, every time.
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

export interface DocStore
  extends TabsSlice,
    ImagesSlice,
    LibrarySlice,
    TreeSlice {
  ready: boolean;
  starter: boolean;
  /**
   * Set when a store file exists but could not be read (the file and why).
   * The window then takes no work, and nothing is saved over the file.
   */
  loadError: string | null;

  init: () => Promise<void>;
  applyStarter: (packId: StarterPackId | null) => Promise<void>;
  applySync: (synced: SyncedState) => void;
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

// One store over one saved file: each slice owns its part of the state and the steps on it; what
// spans them all (loading, the starter choice, a sync) lives here.
export const useDocStore = create<DocStore>()((set, get, api) => ({
  ...createTabsSlice(set, get, api),
  ...createImagesSlice(set, get, api),
  ...createLibrarySlice(set, get, api),
  ...createTreeSlice(set, get, api),
  ready: false,
  starter: false,
  loadError: null,

  init: () => {
    initRun ??= (async () => {
      try {
        await Promise.race([
          storeAnswers(STATE_FILE),
          timeout(LOAD_TIMEOUT_MS),
        ]);
        const stored = await loadStoreFile(STATE_FILE);
        const storedImages = await loadStoreFile(IMAGES_FILE);
        const starter = stored === undefined && !isStarterDone();
        const { state, images } = acceptStoredState(stored, storedImages, {
          starterPending: starter,
        });
        await keepWhatAcceptanceChanged(STATE_FILE, stored, state);
        await keepWhatAcceptanceChanged(IMAGES_FILE, storedImages, images);
        set({ ...state, images, ready: true, starter, loadError: null });
        prepareSave(STATE_FILE, storedState());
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
      packId === null ? null : await starterPack(packId, currentLanguage());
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
      // Every tab keeps its place (a loose tab that another device filed becomes that document);
      // what arrives new comes after them.
      const byId = new Map(docTabs.map((t) => [t.id, t]));
      const tabs = [
        ...s.tabs.flatMap((t) => {
          const doc = byId.get(t.id);
          if (doc) return [doc];
          return t.nodeId === undefined ? [t] : [];
        }),
        ...docTabs.filter((t) => !localTabs.has(t.id)),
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
