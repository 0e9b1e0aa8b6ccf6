import { translate } from "../platform/texts";
import {
  isContainer,
  isOpenTab,
  newId,
  newTab,
  type Anchor,
  type AnchorRef,
  type DocStoreState,
  type HistoryEntry,
  type LibraryFolder,
  type LibraryItem,
  type Tab,
  type TabImages,
  type TreeNode,
} from "./model";
import type { SyncedDoc } from "../sync/syncedState";
import { seedItems } from "./seed";

// Stored data is read back as untrusted JSON: every rule here keeps what can
// be kept, drops what cannot be made sound, and never throws. The same rules
// take in what cloud sync brings; that road passes a `Fault` to learn which
// records needed mending, since another device's record is never mended into
// this one's but left out.

type Json = Record<string, unknown>;

/** Told of each value that had the wrong type and was mended or dropped. */
export type Fault = () => void;
const unheeded: Fault = () => {};

function isRecord(value: unknown): value is Json {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function listOf(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

function asText(value: unknown, fallback: string, fault = unheeded): string {
  if (typeof value === "string") return value;
  fault();
  if (typeof value === "number" || typeof value === "boolean") {
    return String(value);
  }
  return fallback;
}

/** Null counts as absent: older versions wrote it for fields not set. */
const given = (value: unknown) => value !== undefined && value !== null;

function isNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** The fields a record type does not know, carried along as stored. */
function extras(raw: Json, known: readonly string[]): Json {
  return Object.fromEntries(
    Object.entries(raw).filter(([key]) => !known.includes(key)),
  );
}

const ANCHOR_FIELDS = ["id", "from", "to", "ref"] as const;
const REF_FIELDS = [
  "kind",
  "srcId",
  "srcPath",
  "title",
  "rev",
  "base",
  "ignored",
] as const;

function optionalText(raw: Json, field: string, fault: Fault) {
  const value = raw[field];
  if (typeof value === "string") return value;
  if (given(value)) fault();
  return undefined;
}

function acceptRef(raw: unknown, fault: Fault): AnchorRef | null {
  if (!isRecord(raw)) return null;
  if (raw.kind !== "block" && raw.kind !== "tab") return null;
  if (typeof raw.srcId !== "string") return null;
  const ref: AnchorRef = {
    ...extras(raw, REF_FIELDS),
    kind: raw.kind,
    srcId: raw.srcId,
    title: asText(raw.title, "", fault),
    rev: asText(raw.rev, "", fault),
    base: asText(raw.base, "", fault),
  };
  const srcPath = optionalText(raw, "srcPath", fault);
  if (srcPath !== undefined) ref.srcPath = srcPath;
  const ignored = optionalText(raw, "ignored", fault);
  if (ignored !== undefined) ref.ignored = ignored;
  return ref;
}

/** Anchors outside the content or with a broken source break the editor. */
function acceptAnchors(
  raw: unknown,
  content: string,
  fault = unheeded,
): Anchor[] {
  if (!Array.isArray(raw)) fault();
  const seen = new Set<string>();
  const anchors: Anchor[] = [];
  const take = (entry: unknown) => {
    if (!isRecord(entry) || typeof entry.id !== "string") return false;
    const { from, to } = entry;
    if (!Number.isInteger(from) || !Number.isInteger(to)) return false;
    const start = from as number;
    const end = to as number;
    if (start < 0 || start >= end || end > content.length) return false;
    if (seen.has(entry.id)) return false;
    const anchor: Anchor = {
      ...extras(entry, ANCHOR_FIELDS),
      id: entry.id,
      from: start,
      to: end,
    };
    if (entry.ref !== undefined) {
      const ref = acceptRef(entry.ref, fault);
      if (!ref) return false;
      anchor.ref = ref;
    }
    seen.add(entry.id);
    anchors.push(anchor);
    return true;
  };
  for (const entry of listOf(raw)) if (!take(entry)) fault();
  return anchors;
}

function acceptVars(raw: unknown, fault = unheeded): Record<string, string> {
  if (!isRecord(raw)) {
    if (given(raw)) fault();
    return {};
  }
  return Object.fromEntries(
    Object.entries(raw).flatMap(([name, value]) => {
      if (typeof value === "object" || value === undefined) {
        fault();
        return [];
      }
      return [[name, asText(value, "", fault)]];
    }),
  );
}

const TAB_FIELDS = [
  "id",
  "title",
  "content",
  "vars",
  "anchors",
  "nodeId",
  "open",
  "closedAt",
  "autoTitle",
  "path",
  "projectId",
] as const;

/**
 * A tab keeps its text whatever else is wrong with it: a missing or repeated
 * id gets a fresh one, since two tabs under one id cannot both be filed.
 */
function acceptTab(raw: Json, usedIds: Set<string>, makeId: () => string): Tab {
  const id =
    typeof raw.id === "string" && !usedIds.has(raw.id) ? raw.id : makeId();
  usedIds.add(id);
  const content = asText(raw.content, "");
  const tab: Tab = {
    ...extras(raw, TAB_FIELDS),
    id,
    title: asText(raw.title, translate("common.untitled")),
    content,
    vars: acceptVars(raw.vars),
    anchors: acceptAnchors(raw.anchors, content),
  };
  if (typeof raw.open === "boolean") tab.open = raw.open;
  if (isNumber(raw.closedAt)) tab.closedAt = raw.closedAt;
  if (raw.autoTitle === true) tab.autoTitle = true;
  if (typeof raw.path === "string") tab.path = raw.path;
  return tab;
}

const NODE_FIELDS = ["id", "parentId", "kind", "name", "tabId", "open"];

/** One tree node on its own; where it hangs is checked over the whole tree. */
export function acceptNode(raw: unknown, fault = unheeded): TreeNode | null {
  if (!isRecord(raw) || typeof raw.id !== "string") return null;
  const { kind, parentId } = raw;
  if (kind !== "project" && kind !== "folder" && kind !== "prompt") return null;
  if (parentId !== null && typeof parentId !== "string") return null;
  // Only projects sit at the top of the tree.
  if ((parentId === null) !== (kind === "project")) return null;
  const node: TreeNode = {
    ...extras(raw, NODE_FIELDS),
    id: raw.id,
    parentId,
    kind,
    name: asText(raw.name, "", fault),
  };
  if (kind === "prompt") {
    if (typeof raw.tabId !== "string") return null;
    node.tabId = raw.tabId;
  } else if (typeof raw.open === "boolean") {
    node.open = raw.open;
  }
  if (given(raw.open) && typeof raw.open !== "boolean") fault();
  return node;
}

/**
 * Keeps the nodes that hang below a project through containers only. Pruning
 * to this fixed point (rather than one pass over missing parents) also drops
 * chains whose grandparent is gone and cycles, which would otherwise leave
 * their prompts filed yet shown nowhere.
 */
function pruneNodes(nodes: TreeNode[], tabIds: Set<string>): TreeNode[] {
  const byId = new Map<string, TreeNode>();
  for (const node of nodes) if (!byId.has(node.id)) byId.set(node.id, node);

  const reachable = new Map<string, boolean>();
  const isReachable = (node: TreeNode, path: Set<string>): boolean => {
    const known = reachable.get(node.id);
    if (known !== undefined) return known;
    let result = false;
    if (node.parentId === null) {
      result = node.kind === "project";
    } else if (!path.has(node.id)) {
      const parent = byId.get(node.parentId);
      path.add(node.id);
      result = !!parent && isContainer(parent) && isReachable(parent, path);
      path.delete(node.id);
    }
    reachable.set(node.id, result);
    return result;
  };

  const kept = nodes.filter(
    (node) =>
      byId.get(node.id) === node &&
      isReachable(node, new Set()) &&
      (node.kind !== "prompt" ||
        (node.tabId !== undefined && tabIds.has(node.tabId))),
  );
  // A tab is filed by one node; of several, the last one naming it wins.
  const fileOf = new Map<string, TreeNode>();
  for (const node of kept) {
    if (node.kind === "prompt") fileOf.set(node.tabId as string, node);
  }
  return kept.filter(
    (node) =>
      node.kind !== "prompt" || fileOf.get(node.tabId as string) === node,
  );
}

/** The project layout of older versions: projects plus `projectId` on tabs. */
function migrateProjects(
  projects: unknown[],
  tabs: Tab[],
  tabProjects: (string | undefined)[],
  makeId: () => string,
): TreeNode[] {
  const nodes: TreeNode[] = [];
  const seen = new Set<string>();
  for (const entry of projects) {
    if (!isRecord(entry) || typeof entry.id !== "string") continue;
    if (seen.has(entry.id)) continue;
    seen.add(entry.id);
    const name =
      entry.name === undefined || entry.name === null
        ? "Projekt"
        : asText(entry.name, "Projekt");
    nodes.push({ id: entry.id, parentId: null, kind: "project", name });
    tabs.forEach((tab, index) => {
      if (tabProjects[index] !== entry.id) return;
      nodes.push({
        id: makeId(),
        parentId: entry.id as string,
        kind: "prompt",
        name: "",
        tabId: tab.id,
      });
    });
  }
  return nodes;
}

/**
 * Tabs and the project tree of a stored state, in the current or an older
 * layout. Closed tabs that older versions kept apart in `closed` join the tabs
 * here, before the project migration, so that a closed tab of a project stays
 * filed in it.
 */
export function normalizeTabsAndNodes(
  stored: unknown,
  makeId: () => string = newId,
): { tabs: Tab[]; nodes: TreeNode[] } {
  const state = isRecord(stored) ? stored : {};
  const usedIds = new Set<string>();
  const tabs: Tab[] = [];
  const tabProjects: (string | undefined)[] = [];
  const take = (raw: Json, closed?: { at: unknown }) => {
    const tab = acceptTab(raw, usedIds, makeId);
    if (closed) {
      tab.open = false;
      if (isNumber(closed.at)) tab.closedAt = closed.at;
    }
    tabs.push(tab);
    tabProjects.push(
      typeof raw.projectId === "string" ? raw.projectId : undefined,
    );
  };

  for (const raw of listOf(state.tabs)) if (isRecord(raw)) take(raw);
  for (const entry of listOf(state.closed)) {
    if (!isRecord(entry) || !isRecord(entry.tab)) continue;
    const { id } = entry.tab;
    if (typeof id !== "string" || usedIds.has(id)) continue;
    take(entry.tab, { at: entry.at });
  }

  let nodes: TreeNode[] = [];
  if (Array.isArray(state.nodes)) {
    for (const raw of state.nodes) {
      const node = acceptNode(raw);
      if (node) nodes.push(node);
    }
  } else {
    // A `nodes` field of the wrong type is treated like a missing one, so the
    // projects of the older layout are not lost with it.
    nodes = migrateProjects(listOf(state.projects), tabs, tabProjects, makeId);
  }

  nodes = pruneNodes(nodes, new Set(tabs.map((tab) => tab.id)));
  const fileOf = new Map<string, string>();
  for (const node of nodes) {
    if (node.tabId !== undefined) fileOf.set(node.tabId, node.id);
  }
  for (const tab of tabs) {
    const nodeId = fileOf.get(tab.id);
    if (nodeId !== undefined) tab.nodeId = nodeId;
  }
  return { tabs, nodes };
}

export function acceptLibFolder(
  entry: unknown,
  fault = unheeded,
): LibraryFolder | null {
  if (!isRecord(entry)) return null;
  if (typeof entry.id !== "string" || typeof entry.name !== "string") {
    return null;
  }
  const folder: LibraryFolder = {
    ...extras(entry, ["id", "name", "open"]),
    id: entry.id,
    name: entry.name,
  };
  if (typeof entry.open === "boolean") folder.open = entry.open;
  else if (given(entry.open)) fault();
  return folder;
}

export function acceptLibFolders(raw: unknown): LibraryFolder[] {
  const seen = new Set<string>();
  const folders: LibraryFolder[] = [];
  for (const entry of listOf(raw)) {
    const folder = acceptLibFolder(entry);
    if (!folder || seen.has(folder.id)) continue;
    seen.add(folder.id);
    folders.push(folder);
  }
  return folders;
}

function acceptHistory(raw: unknown, fault: Fault): HistoryEntry[] {
  if (given(raw) && !Array.isArray(raw)) fault();
  return listOf(raw).filter((entry): entry is HistoryEntry => {
    const ok =
      isRecord(entry) &&
      typeof entry.content === "string" &&
      typeof entry.title === "string" &&
      isNumber(entry.at) &&
      isNumber(entry.v);
    if (!ok) fault();
    return ok;
  });
}

const ITEM_FIELDS = [
  "id",
  "kind",
  "title",
  "content",
  "version",
  "history",
  "projectIds",
  "projectId",
  "folderId",
  "origin",
] as const;

/**
 * One library item on its own, its project and folder references as texts;
 * whether those still exist is for `normalizeLibrary` to say.
 */
export function acceptLibraryItem(
  raw: unknown,
  fault = unheeded,
): LibraryItem | null {
  if (!isRecord(raw) || typeof raw.id !== "string") return null;
  const { kind, version } = raw;
  if (kind !== "template" && kind !== "snippet") fault();
  const versionOk = Number.isInteger(version) && (version as number) >= 1;
  if (!versionOk && given(version)) fault();
  const item: LibraryItem = {
    ...extras(raw, ITEM_FIELDS),
    id: raw.id,
    kind: kind === "template" ? "template" : "snippet",
    title: asText(raw.title, "", fault),
    content: asText(raw.content, "", fault),
    version: versionOk ? (version as number) : 1,
  };
  const history = acceptHistory(raw.history, fault);
  if (history.length > 0) item.history = history;
  if (given(raw.projectIds) && !Array.isArray(raw.projectIds)) fault();
  const wanted = [
    ...listOf(raw.projectIds),
    ...(given(raw.projectId) ? [raw.projectId] : []),
  ];
  const scope = new Set<string>();
  for (const id of wanted) {
    if (typeof id === "string") scope.add(id);
    else fault();
  }
  if (scope.size > 0) item.projectIds = [...scope];
  const folderId = optionalText(raw, "folderId", fault);
  if (folderId !== undefined) item.folderId = folderId;
  const origin = optionalText(raw, "origin", fault);
  if (origin !== undefined) item.origin = origin;
  return item;
}

/**
 * Library items as stored, restricted to the given projects and folders. Also
 * used on merged sync data, so an id is never invented here: of two items
 * under one id only the first is kept.
 */
export function normalizeLibrary(
  items: unknown,
  projectIds: ReadonlySet<string>,
  folderIds: ReadonlySet<string>,
): LibraryItem[] {
  const seen = new Set<string>();
  const library: LibraryItem[] = [];
  for (const raw of listOf(items)) {
    const item = acceptLibraryItem(raw);
    if (!item || seen.has(item.id)) continue;
    seen.add(item.id);
    const scope = item.projectIds?.filter((id) => projectIds.has(id)) ?? [];
    if (scope.length > 0) item.projectIds = scope;
    else delete item.projectIds;
    if (item.folderId !== undefined && !folderIds.has(item.folderId)) {
      delete item.folderId;
    }
    library.push(item);
  }
  return library;
}

/** One tab's images: anchor id to image data URL. */
function acceptTabImages(
  byAnchor: unknown,
  fault = unheeded,
): Record<string, string> {
  if (!isRecord(byAnchor)) {
    fault();
    return {};
  }
  const kept = Object.entries(byAnchor).filter(
    (entry): entry is [string, string] => {
      const ok =
        typeof entry[1] === "string" && entry[1].startsWith("data:image/");
      if (!ok) fault();
      return ok;
    },
  );
  return Object.fromEntries(kept);
}

export function acceptImages(raw: unknown): TabImages {
  if (!isRecord(raw)) return {};
  return Object.fromEntries(
    Object.entries(raw).flatMap(([tabId, byAnchor]) => {
      const kept = acceptTabImages(byAnchor);
      return Object.keys(kept).length > 0 ? [[tabId, kept]] : [];
    }),
  );
}

const DOC_FIELDS = [
  "id",
  "nodeId",
  "title",
  "content",
  "vars",
  "anchors",
  "autoTitle",
  "images",
] as const;

/** A filed prompt as cloud sync carries it, by the rules of a stored tab. */
export function acceptSyncedDoc(
  raw: unknown,
  fault = unheeded,
): SyncedDoc | null {
  if (!isRecord(raw)) return null;
  if (typeof raw.id !== "string" || typeof raw.nodeId !== "string") return null;
  const content = asText(raw.content, "", fault);
  const doc: SyncedDoc = {
    ...extras(raw, DOC_FIELDS),
    id: raw.id,
    nodeId: raw.nodeId,
    title: asText(raw.title, "", fault),
    content,
    vars: acceptVars(raw.vars, fault),
    anchors: acceptAnchors(raw.anchors, content, fault),
    images: acceptTabImages(raw.images, fault),
  };
  if (raw.autoTitle === true) doc.autoTitle = true;
  else if (given(raw.autoTitle) && typeof raw.autoTitle !== "boolean") fault();
  return doc;
}

export interface AcceptOptions {
  /** The starter choice is still to be shown: no seed items then. */
  starterPending: boolean;
  makeId?: () => string;
}

export interface AcceptedDocuments {
  state: DocStoreState;
  images: TabImages;
}

/** The store's first state from what "state.json" and "images.json" held. */
export function acceptStoredState(
  stored: unknown,
  storedImages: unknown,
  { starterPending, makeId = newId }: AcceptOptions,
): AcceptedDocuments {
  const state = isRecord(stored) ? stored : {};
  const { tabs, nodes } = normalizeTabsAndNodes(state, makeId);
  const libFolders = acceptLibFolders(state.libFolders);
  const projectIds = new Set(
    nodes.filter((node) => node.kind === "project").map((node) => node.id),
  );
  const library = Array.isArray(state.library)
    ? normalizeLibrary(
        state.library,
        projectIds,
        new Set(libFolders.map((folder) => folder.id)),
      )
    : starterPending
      ? []
      : seedItems(makeId);

  let activeId = typeof state.activeId === "string" ? state.activeId : "";
  const open = tabs.filter(isOpenTab);
  if (open.length === 0) {
    const tab = newTab({ id: makeId() });
    tabs.push(tab);
    activeId = tab.id;
  } else if (!open.some((tab) => tab.id === activeId)) {
    activeId = open[0].id;
  }

  return {
    state: { tabs, activeId, library, libFolders, nodes },
    images: acceptImages(storedImages),
  };
}
