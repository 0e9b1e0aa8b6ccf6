import { normalizeLibrary } from "../documents/accept";
import type { LibraryItem } from "../documents/model";
import type { SyncedDoc, SyncedState } from "./syncedState";

type SyncedNode = SyncedState["nodes"][number];

/** JSON with every object's keys sorted and undefined members left out. */
export function canonicalJson(value: unknown): string {
  if (value === null || typeof value !== "object") {
    return JSON.stringify(value) ?? "null";
  }
  if (Array.isArray(value)) {
    return `[${value.map((v) => (v === undefined ? "null" : canonicalJson(v))).join(",")}]`;
  }
  const record = value as Record<string, unknown>;
  const keys = Object.keys(record)
    .filter((k) => record[k] !== undefined)
    .sort();
  return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(record[k])}`).join(",")}}`;
}

export function sameCanonical(a: unknown, b: unknown): boolean {
  return canonicalJson(a) === canonicalJson(b);
}

export interface MergeResult<T> {
  merged: T[];
  conflicts: Array<[T, T]>;
}

function reordered<T extends { id: string }>(side: T[], base: T[]): boolean {
  const baseIds = new Set(base.map((r) => r.id));
  const sideIds = new Set(side.map((r) => r.id));
  const a = side.filter((r) => baseIds.has(r.id)).map((r) => r.id);
  const b = base.filter((r) => sideIds.has(r.id)).map((r) => r.id);
  return a.length !== b.length || a.some((id, i) => id !== b[i]);
}

/** Three-way merge by id: a change beats a delete, and where both changed, local wins. */
export function mergeCollection<T extends { id: string }>(
  base: T[],
  local: T[],
  remote: T[],
): MergeResult<T> {
  const index = (list: T[]) => new Map(list.map((r) => [r.id, r]));
  const B = index(base);
  const L = index(local);
  const R = index(remote);
  const canon = new Map<T, string>();
  const text = (r: T) => {
    let t = canon.get(r);
    if (t === undefined) canon.set(r, (t = canonicalJson(r)));
    return t;
  };
  const same = (x: T | undefined, y: T | undefined) =>
    x === undefined || y === undefined ? x === y : text(x) === text(y);

  const ids: string[] = [];
  const visited = new Set<string>();
  for (const list of [base, local, remote]) {
    for (const r of list) {
      if (!visited.has(r.id)) {
        visited.add(r.id);
        ids.push(r.id);
      }
    }
  }
  const result = new Map<string, T>();
  const conflicts: Array<[T, T]> = [];
  for (const id of ids) {
    const b = B.get(id);
    const l = L.get(id);
    const r = R.get(id);
    let take: T | undefined;
    if (same(l, r)) take = l;
    else if (same(l, b)) take = r;
    else if (same(r, b)) take = l;
    else if (l && r) {
      take = l;
      conflicts.push([l, r]);
    } else take = l ?? r;
    if (take !== undefined) result.set(id, take);
  }

  const remoteLeads = reordered(remote, base) && !reordered(local, base);
  const [lead, other] = remoteLeads ? [remote, local] : [local, remote];
  const merged: T[] = [];
  const placed = new Set<string>();
  for (const list of [lead, other]) {
    for (const { id } of list) {
      const rec = result.get(id);
      if (rec !== undefined && !placed.has(id)) {
        placed.add(id);
        merged.push(rec);
      }
    }
  }
  return { merged, conflicts };
}

const MAX_PASSES = 50;

/** Conflicting docs and blocks get a marked copy of the remote side; answers how many. */
function addConflictCopies(
  nodes: SyncedNode[],
  docs: SyncedDoc[],
  library: LibraryItem[],
  docConflicts: Array<[SyncedDoc, SyncedDoc]>,
  libConflicts: Array<[LibraryItem, LibraryItem]>,
  freshId: () => string,
  label: string,
): number {
  let conflicts = 0;
  for (const [l, r] of docConflicts) {
    const home = nodes.find((n) => n.tabId === l.id);
    if (!home) continue;
    const docId = freshId();
    const nodeId = freshId();
    const { autoTitle: _auto, ...rest } = r;
    docs.push({ ...rest, id: docId, nodeId, title: `${r.title} (${label})` });
    nodes.push({
      id: nodeId,
      parentId: home.parentId,
      kind: "prompt",
      name: "",
      tabId: docId,
    });
    conflicts += 1;
  }
  for (const [, r] of libConflicts) {
    library.push({ ...r, id: freshId(), title: `${r.title} (${label})` });
    conflicts += 1;
  }
  return conflicts;
}

/**
 * The tree repaired so that no prompt loses its place: nodes of docs and
 * parents of nodes are taken back from either side, then prompts without a
 * doc and orphans go. Answers the nodes and the docs that still hang in them.
 */
function repairTree(
  merged: SyncedNode[],
  mergedDocs: SyncedDoc[],
  local: SyncedState,
  remote: SyncedState,
): { nodes: SyncedNode[]; docs: SyncedDoc[] } {
  let nodes = merged;
  const lookup = new Map<string, SyncedNode>();
  for (const n of local.nodes) lookup.set(n.id, n);
  for (const n of remote.nodes) lookup.set(n.id, n);

  const present = new Set(nodes.map((n) => n.id));
  const add = (id: string) => {
    const n = lookup.get(id);
    if (n && !present.has(id)) {
      present.add(id);
      nodes.push(n);
      return true;
    }
    return false;
  };
  for (const d of mergedDocs)
    if (d.nodeId && !present.has(d.nodeId)) add(d.nodeId);
  for (let pass = 0; pass < MAX_PASSES; pass++) {
    let added = false;
    for (const n of [...nodes]) {
      if (n.parentId && !present.has(n.parentId) && add(n.parentId))
        added = true;
    }
    if (!added) break;
  }

  const docIds = new Set(mergedDocs.map((d) => d.id));
  nodes = nodes.filter(
    (n) =>
      n.kind !== "prompt" ||
      (typeof n.tabId === "string" && docIds.has(n.tabId)),
  );
  for (let pass = 0; pass < MAX_PASSES; pass++) {
    const kept = new Set(nodes.map((n) => n.id));
    const next = nodes.filter(
      (n) => n.parentId == null || kept.has(n.parentId),
    );
    const removed = next.length !== nodes.length;
    nodes = next;
    if (!removed) break;
  }
  const nodeIds = new Set(nodes.map((n) => n.id));
  const docs = mergedDocs
    .filter((d) => nodeIds.has(d.nodeId))
    .map((d) => ({ ...d }));
  return { nodes, docs };
}

/** Merges base, local and remote states; conflicting docs and blocks get a marked copy of the remote side. */
export function mergeSyncState(
  base: SyncedState,
  local: SyncedState,
  remote: SyncedState,
  freshId: () => string = () => crypto.randomUUID(),
  label = "Konflikt",
): { state: SyncedState; conflicts: number } {
  const nodesM = mergeCollection(base.nodes, local.nodes, remote.nodes);
  const docsM = mergeCollection(base.docs, local.docs, remote.docs);
  const libM = mergeCollection(base.library, local.library, remote.library);
  const foldersM = mergeCollection(
    base.folders ?? [],
    local.folders ?? [],
    remote.folders ?? [],
  );
  const nodes: SyncedNode[] = [...nodesM.merged];
  const docs: SyncedDoc[] = [...docsM.merged];
  const library: LibraryItem[] = [...libM.merged];
  const conflicts = addConflictCopies(
    nodes,
    docs,
    library,
    docsM.conflicts,
    libM.conflicts,
    freshId,
    label,
  );
  const tree = repairTree(nodes, docs, local, remote);
  const projects = new Set(
    tree.nodes.filter((n) => n.kind === "project").map((n) => n.id),
  );
  const folderIds = new Set(foldersM.merged.map((f) => f.id));
  return {
    state: {
      library: normalizeLibrary(library, projects, folderIds),
      folders: foldersM.merged,
      nodes: tree.nodes,
      docs: tree.docs,
    },
    conflicts,
  };
}

/** What two states hold alike: per list, the records of `a` that `b` holds unchanged. */
export function sharedState(a: SyncedState, b: SyncedState): SyncedState {
  const shared = <T extends { id: string }>(x: T[], y: T[]) => {
    const other = new Map(y.map((r) => [r.id, r]));
    return x.filter((r) => {
      const twin = other.get(r.id);
      return twin !== undefined && sameCanonical(r, twin);
    });
  };
  return {
    library: shared(a.library, b.library),
    folders: shared(a.folders ?? [], b.folders ?? []),
    nodes: shared(a.nodes, b.nodes),
    docs: shared(a.docs, b.docs),
  };
}
