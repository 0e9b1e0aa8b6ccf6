import { translate } from "../texts";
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
import { seedItems } from "./seed";

// Stored data is read back as untrusted JSON: every rule here keeps what can
// be kept, drops what cannot be made sound, and never throws.

type Json = Record<string, unknown>;

function isRecord(value: unknown): value is Json {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function listOf(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

function asText(value: unknown, fallback: string): string {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") {
    return String(value);
  }
  return fallback;
}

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

function acceptRef(raw: unknown): AnchorRef | null {
  if (!isRecord(raw)) return null;
  if (raw.kind !== "block" && raw.kind !== "tab") return null;
  if (typeof raw.srcId !== "string") return null;
  const ref: AnchorRef = {
    ...extras(raw, REF_FIELDS),
    kind: raw.kind,
    srcId: raw.srcId,
    title: asText(raw.title, ""),
    rev: asText(raw.rev, ""),
    base: asText(raw.base, ""),
  };
  if (typeof raw.srcPath === "string") ref.srcPath = raw.srcPath;
  if (typeof raw.ignored === "string") ref.ignored = raw.ignored;
  return ref;
}

/** Anchors outside the content or with a broken source break the editor. */
function acceptAnchors(raw: unknown, content: string): Anchor[] {
  const seen = new Set<string>();
  const anchors: Anchor[] = [];
  for (const entry of listOf(raw)) {
    if (!isRecord(entry) || typeof entry.id !== "string") continue;
    const { from, to } = entry;
    if (!Number.isInteger(from) || !Number.isInteger(to)) continue;
    const start = from as number;
    const end = to as number;
    if (start < 0 || start >= end || end > content.length) continue;
    if (seen.has(entry.id)) continue;
    const anchor: Anchor = {
      ...extras(entry, ANCHOR_FIELDS),
      id: entry.id,
      from: start,
      to: end,
    };
    if (entry.ref !== undefined) {
      const ref = acceptRef(entry.ref);
      if (!ref) continue;
      anchor.ref = ref;
    }
    seen.add(entry.id);
    anchors.push(anchor);
  }
  return anchors;
}

function acceptVars(raw: unknown): Record<string, string> {
  if (!isRecord(raw)) return {};
  return Object.fromEntries(
    Object.entries(raw).flatMap(([name, value]) =>
      typeof value === "object" || value === undefined
        ? []
        : [[name, asText(value, "")]],
    ),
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
function acceptTab(
  raw: Json,
  usedIds: Set<string>,
  makeId: () => string,
): Tab {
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

function acceptNode(raw: Json & { id: string }): TreeNode | null {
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
    name: asText(raw.name, ""),
  };
  if (kind === "prompt") {
    if (typeof raw.tabId !== "string") return null;
    node.tabId = raw.tabId;
  } else if (typeof raw.open === "boolean") {
    node.open = raw.open;
  }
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
      if (!isRecord(raw) || typeof raw.id !== "string") continue;
      const node = acceptNode(raw as Json & { id: string });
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

export function acceptLibFolders(raw: unknown): LibraryFolder[] {
  const seen = new Set<string>();
  const folders: LibraryFolder[] = [];
  for (const entry of listOf(raw)) {
    if (!isRecord(entry)) continue;
    if (typeof entry.id !== "string" || typeof entry.name !== "string") {
      continue;
    }
    if (seen.has(entry.id)) continue;
    seen.add(entry.id);
    const folder: LibraryFolder = {
      ...extras(entry, ["id", "name", "open"]),
      id: entry.id,
      name: entry.name,
    };
    if (typeof entry.open === "boolean") folder.open = entry.open;
    folders.push(folder);
  }
  return folders;
}

function acceptHistory(raw: unknown): HistoryEntry[] {
  return listOf(raw).filter(
    (entry): entry is HistoryEntry =>
      isRecord(entry) &&
      typeof entry.content === "string" &&
      typeof entry.title === "string" &&
      isNumber(entry.at) &&
      isNumber(entry.v),
  );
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
    if (!isRecord(raw) || typeof raw.id !== "string") continue;
    if (seen.has(raw.id)) continue;
    seen.add(raw.id);
    const version = raw.version;
    const item: LibraryItem = {
      ...extras(raw, ITEM_FIELDS),
      id: raw.id,
      kind: raw.kind === "template" ? "template" : "snippet",
      title: asText(raw.title, ""),
      content: asText(raw.content, ""),
      version:
        Number.isInteger(version) && (version as number) >= 1
          ? (version as number)
          : 1,
    };
    const history = acceptHistory(raw.history);
    if (history.length > 0) item.history = history;
    const wanted = [
      ...listOf(raw.projectIds),
      ...(raw.projectId === undefined || raw.projectId === null
        ? []
        : [raw.projectId]),
    ];
    const scope = [
      ...new Set(
        wanted.filter(
          (id): id is string => typeof id === "string" && projectIds.has(id),
        ),
      ),
    ];
    if (scope.length > 0) item.projectIds = scope;
    if (typeof raw.folderId === "string" && folderIds.has(raw.folderId)) {
      item.folderId = raw.folderId;
    }
    if (typeof raw.origin === "string") item.origin = raw.origin;
    library.push(item);
  }
  return library;
}

export function acceptImages(raw: unknown): TabImages {
  if (!isRecord(raw)) return {};
  return Object.fromEntries(
    Object.entries(raw).flatMap(([tabId, byAnchor]) => {
      if (!isRecord(byAnchor)) return [];
      const kept = Object.entries(byAnchor).filter(
        (entry): entry is [string, string] =>
          typeof entry[1] === "string" && entry[1].startsWith("data:image/"),
      );
      return kept.length > 0 ? [[tabId, Object.fromEntries(kept)]] : [];
    }),
  );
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
