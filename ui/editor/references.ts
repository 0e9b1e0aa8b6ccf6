// The store's side of locked references: who uses a block, changes to a tab that is not on screen,
// the registry of editors and the refresh that keeps their statuses in step with the sources.
import type { EditorView } from "@codemirror/view";
import type { Anchor, AnchorRef, Tab } from "../documents/model";
import { useDocStore } from "../documents/store";
import { backend } from "../platform/backend";
import { translate, useLangStore } from "../platform/texts";
import {
  anchorsOf,
  ignoreReference,
  insertReference,
  refreshAnchors,
  setAnchorRef,
  updateReference,
} from "./anchors";
import {
  blockRevision,
  refStatus,
  STATUS_RANK,
  tabRevision,
  type RefStatus,
} from "./sources";

export const REFRESH_DELAY_MS = 250;

/** Tab id → the editor built for it; entries stay, `liveEditorView` tells whether one is on screen. */
export const editorViews = new Map<string, EditorView>();

export function liveEditorView(tabId: string): EditorView | null {
  const view = editorViews.get(tabId);
  return view && view.dom.isConnected ? view : null;
}

export function registerEditorView(tabId: string, view: EditorView): void {
  editorViews.set(tabId, view);
}

const blockRefs = (tab: Tab, blockId: string) =>
  tab.anchors.filter((a) => a.ref?.kind === "block" && a.ref.srcId === blockId);

export function tabsUsingBlock(tabs: Tab[], blockId: string): Tab[] {
  return tabs.filter((tab) => blockRefs(tab, blockId).length > 0);
}

export function referencedBlockIds(tabs: Tab[]): Set<string> {
  const ids = new Set<string>();
  for (const tab of tabs)
    for (const a of tab.anchors)
      if (a.ref?.kind === "block") ids.add(a.ref.srcId);
  return ids;
}

export interface BlockUse {
  id: string;
  title: string;
  nodeId?: string;
  rev: string;
  state: RefStatus;
}

/** The prompts that use a block, worst state first, store order within a state. */
export function blockUsage(
  tabs: Tab[],
  blockId: string,
  version: number | undefined,
): BlockUse[] {
  const current = blockRevision(version);
  const uses: BlockUse[] = [];
  for (const tab of tabs) {
    const refs = blockRefs(tab, blockId).map((a) => a.ref as AnchorRef);
    if (refs.length === 0) continue;
    let state: RefStatus = "current";
    let rev = refs[0].rev;
    for (const ref of refs) {
      const s = refStatus(ref, current);
      if (STATUS_RANK[s] < STATUS_RANK[state]) state = s;
      const n = Number(ref.rev);
      const low = Number(rev);
      if (Number.isNaN(low) || n < low) rev = ref.rev;
    }
    uses.push({
      id: tab.id,
      title: tab.title,
      ...(tab.nodeId !== undefined ? { nodeId: tab.nodeId } : {}),
      rev,
      state,
    });
  }
  return uses
    .map((u, i) => [u, i] as const)
    .sort(
      ([a, i], [b, j]) => STATUS_RANK[a.state] - STATUS_RANK[b.state] || i - j,
    )
    .map(([u]) => u);
}

const askDirty = () =>
  backend
    .ask(translate("anc.dirtyAsk"), {
      title: translate("anc.update"),
      kind: "warning",
    })
    .catch(() => false);

/** Updates or ignores the outdated references of one prompt to one block. */
export async function applyToBlockReferences(
  tabId: string,
  blockId: string,
  action: "update" | "ignore",
): Promise<void> {
  const store = useDocStore.getState();
  const tab = store.tabs.find((t) => t.id === tabId);
  const item = store.library.find((i) => i.id === blockId);
  if (!tab || !item) return;
  const rev = blockRevision(item.version);
  const ids = blockRefs(tab, blockId)
    .filter((a) => refStatus(a.ref!, rev) === "outdated")
    .map((a) => a.id);
  for (const id of ids) {
    const view = liveEditorView(tabId);
    if (view) {
      if (action === "update") await updateReference(view, id);
      else ignoreReference(view, id);
      continue;
    }
    const s = useDocStore.getState();
    const now = s.tabs.find((t) => t.id === tabId);
    const anchor = now?.anchors.find((a) => a.id === id);
    const block = s.library.find((i) => i.id === blockId);
    if (!now || !anchor?.ref || !block) continue;
    const blockRev = blockRevision(block.version);
    if (action === "ignore") {
      s.setAnchors(
        tabId,
        now.anchors.map((a) =>
          a.id === id ? { ...a, ref: { ...a.ref!, ignored: blockRev } } : a,
        ),
      );
      continue;
    }
    if (
      now.content.slice(anchor.from, anchor.to) !== anchor.ref.base &&
      !(await askDirty())
    )
      continue;
    const fresh = useDocStore.getState();
    const still = fresh.tabs
      .find((t) => t.id === tabId)
      ?.anchors.find((a) => a.id === id);
    if (!still?.ref) continue;
    fresh.replaceAnchorText(tabId, id, block.content);
    const after = useDocStore.getState().tabs.find((t) => t.id === tabId)!;
    const { ignored: _gone, ...kept } = still.ref;
    const ref: AnchorRef = {
      ...kept,
      title: block.title,
      rev: blockRev,
      base: block.content,
    };
    const anchors = after.anchors
      .map((a) => (a.id === id ? { ...a, ref } : a))
      // A block emptied since leaves no reference behind.
      .filter((a) => a.id !== id || block.content.trim() !== "");
    useDocStore.getState().setAnchors(tabId, anchors);
  }
}

/** Points a prompt's tab references from one source tab to another. */
export function repointTabReferences(
  tabId: string,
  oldId: string,
  newId: string,
  newPath?: string,
): void {
  const move = (ref: AnchorRef): AnchorRef => {
    const { srcPath: _old, ...rest } = ref;
    return {
      ...rest,
      srcId: newId,
      ...(newPath !== undefined ? { srcPath: newPath } : {}),
    };
  };
  const matches = (a: Anchor) => a.ref?.kind === "tab" && a.ref.srcId === oldId;
  const view = liveEditorView(tabId);
  if (view) {
    const effects = anchorsOf(view.state)
      .filter(matches)
      .map((a) => setAnchorRef.of({ id: a.id, ref: move(a.ref!) }));
    if (effects.length) view.dispatch({ effects });
    return;
  }
  const tab = useDocStore.getState().tabs.find((t) => t.id === tabId);
  if (!tab || !tab.anchors.some(matches)) return;
  useDocStore.getState().setAnchors(
    tabId,
    tab.anchors.map((a) => (matches(a) ? { ...a, ref: move(a.ref!) } : a)),
  );
}

/** Inserts another tab's text at the cursor as a reference to that tab. */
export function insertTabReference(
  view: EditorView | null,
  tabId: string,
): void {
  const tab = useDocStore.getState().tabs.find((t) => t.id === tabId);
  if (!view || !tab) return;
  insertReference(
    view,
    {
      kind: "tab",
      srcId: tab.id,
      ...(tab.path !== undefined ? { srcPath: tab.path } : {}),
      title: tab.title,
      rev: tabRevision(tab.content),
    },
    tab.content,
  );
  view.focus();
}

/**
 * Stores the editor's text; anchors given with it (those that only moved with the text) go in the same
 * store update, so that a key is one update however many anchors follow it.
 */
export function storeEdit(
  tabId: string,
  content: string,
  moved?: Anchor[],
): void {
  useDocStore
    .getState()
    .updateTab(tabId, moved ? { content, anchors: moved } : { content });
}

// Pictures of anchors removed in this session, so that undo can bring them back.
const removedPictures = new Map<string, string>();

/** Stores the editor's anchor list; pictures leave with their anchor and return with it. */
export function storeAnchors(tabId: string, anchors: Anchor[]): void {
  const store = useDocStore.getState();
  const pictures = store.images[tabId] ?? {};
  const ids = new Set(anchors.map((a) => a.id));
  for (const [id, url] of Object.entries(pictures))
    if (!ids.has(id)) removedPictures.set(`${tabId}\n${id}`, url);
  store.setAnchors(tabId, anchors);
  let restored = false;
  for (const a of anchors) {
    const key = `${tabId}\n${a.id}`;
    const url = removedPictures.get(key);
    if (url !== undefined && pictures[a.id] === undefined) {
      store.addImage(tabId, a.id, url);
      removedPictures.delete(key);
      restored = true;
    }
  }
  // The editor drew the anchor before its picture was back; it draws again once this update is over.
  const view = restored ? liveEditorView(tabId) : null;
  if (view)
    setTimeout(() => {
      if (view.dom.isConnected)
        view.dispatch({ effects: refreshAnchors.of(null) });
    });
}

function refreshEditors(onlyWithRefs: boolean): void {
  for (const [, view] of editorViews) {
    if (!view.dom.isConnected) continue;
    if (onlyWithRefs && !anchorsOf(view.state).some((a) => a.ref)) continue;
    view.dispatch({ effects: refreshAnchors.of(null) });
  }
}

let refreshTimer: ReturnType<typeof setTimeout> | undefined;
let watching = false;

/** Follows the library and the tabs (250 ms after their last change) and the interface language (at once). */
export function watchSources(): void {
  if (watching) return;
  watching = true;
  useDocStore.subscribe((s, prev) => {
    if (s.library === prev.library && s.tabs === prev.tabs) return;
    clearTimeout(refreshTimer);
    refreshTimer = setTimeout(() => refreshEditors(true), REFRESH_DELAY_MS);
  });
  useLangStore.subscribe((s, prev) => {
    if (s.lang !== prev.lang) refreshEditors(false);
  });
}

// The main window's full-size view of a picture, while it is there.
let zoomHandler: ((dataUrl: string) => void) | null = null;

export function setImageZoom(
  handler: ((dataUrl: string) => void) | null,
): () => void {
  zoomHandler = handler;
  return () => {
    if (zoomHandler === handler) zoomHandler = null;
  };
}

export function zoomImage(dataUrl: string): void {
  zoomHandler?.(dataUrl);
}
