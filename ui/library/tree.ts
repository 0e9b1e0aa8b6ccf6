import { isContainer, shownTitle, type Tab, type TreeNode } from "../documents/model";

// Stored trees may be broken; every walk up a parent chain is bounded.
const MAX_DEPTH = 200;

interface TreeIndex {
  /** The first node of each id, as a search of the list finds it. */
  byId: Map<string, TreeNode>;
  children: Map<string | null, TreeNode[]>;
}

// Node lists are never changed in place (the store makes a new one for each change), so an index
// made once per list serves every question asked of it: a drag asks on every pointer move.
const indexes = new WeakMap<TreeNode[], TreeIndex>();

function indexOf(nodes: TreeNode[]): TreeIndex {
  let index = indexes.get(nodes);
  if (!index) {
    const byId = new Map<string, TreeNode>();
    const children = new Map<string | null, TreeNode[]>();
    for (const node of nodes) {
      if (!byId.has(node.id)) byId.set(node.id, node);
      const list = children.get(node.parentId);
      if (list) list.push(node);
      else children.set(node.parentId, [node]);
    }
    index = { byId, children };
    indexes.set(nodes, index);
  }
  return index;
}

export function projectOf(nodes: TreeNode[], nodeId: string): string | null {
  const { byId } = indexOf(nodes);
  let node = byId.get(nodeId);
  for (let steps = 0; node && node.parentId !== null; steps++) {
    if (steps >= MAX_DEPTH) return null;
    node = byId.get(node.parentId);
  }
  return node && node.kind === "project" ? node.id : null;
}

export function descendantsOf(nodes: TreeNode[], nodeId: string): Set<string> {
  const { children } = indexOf(nodes);
  const found = new Set<string>();
  // An explicit stack: a stored chain may be deeper than the call stack.
  const stack = [nodeId];
  while (stack.length > 0) {
    for (const child of children.get(stack.pop()!) ?? []) {
      if (found.has(child.id)) continue;
      found.add(child.id);
      stack.push(child.id);
    }
  }
  return found;
}

export function nodePath(
  nodes: TreeNode[],
  tabs: Pick<Tab, "id" | "title">[],
  nodeId: string,
): string[] {
  const { byId } = indexOf(nodes);
  const labels: string[] = [];
  let node = byId.get(nodeId);
  for (let steps = 0; node && steps < MAX_DEPTH; steps++) {
    const { tabId } = node;
    labels.push(
      node.kind === "prompt"
        ? shownTitle(tabs.find((tab) => tab.id === tabId)?.title ?? "?")
        : node.name,
    );
    node = node.parentId === null ? undefined : byId.get(node.parentId);
  }
  return labels.reverse();
}

/** The same list when the move is refused. */
export function moveTreeNode(
  nodes: TreeNode[],
  nodeId: string,
  parentId: string | null,
  beforeId: string | null,
): TreeNode[] {
  const node = nodes.find((n) => n.id === nodeId);
  if (!node || parentId === nodeId) return nodes;
  if (parentId !== null && descendantsOf(nodes, nodeId).has(parentId)) {
    return nodes;
  }
  const rest = nodes.filter((n) => n !== node);
  const moved = { ...node, parentId };
  const at = beforeId === null ? -1 : rest.findIndex((n) => n.id === beforeId);
  if (at < 0) rest.push(moved);
  else rest.splice(at, 0, moved);
  return rest;
}

export function childrenOf(
  nodes: TreeNode[],
  parentId: string | null,
): TreeNode[] {
  return [...(indexOf(nodes).children.get(parentId) ?? [])];
}

/** Whether following parents up from `nodeId` reaches `ancestorId`. */
function isBelow(
  nodes: TreeNode[],
  nodeId: string,
  ancestorId: string,
): boolean {
  const { byId } = indexOf(nodes);
  const seen = new Set<string>();
  let parent = byId.get(nodeId)?.parentId ?? null;
  while (parent !== null && !seen.has(parent)) {
    if (parent === ancestorId) return true;
    seen.add(parent);
    parent = byId.get(parent)?.parentId ?? null;
  }
  return false;
}

export interface TreeLine {
  node: TreeNode;
  depth: number;
}

function walkTree(
  nodes: TreeNode[],
  enter: (node: TreeNode) => boolean,
): TreeLine[] {
  const lists = indexOf(nodes).children;
  const seen = new Set<string>();
  const lines: TreeLine[] = [];
  // An explicit stack: a stored chain may be deeper than the call stack.
  const stack: TreeLine[] = (lists.get(null) ?? [])
    .map((node) => ({ node, depth: 0 }))
    .reverse();
  while (stack.length > 0) {
    const line = stack.pop()!;
    if (seen.has(line.node.id)) continue;
    seen.add(line.node.id);
    lines.push(line);
    if (!isContainer(line.node) || !enter(line.node)) continue;
    const kids = lists.get(line.node.id) ?? [];
    for (let i = kids.length - 1; i >= 0; i--)
      stack.push({ node: kids[i], depth: line.depth + 1 });
  }
  return lines;
}

/** The rows the tree shows: below expanded containers only. */
export function flattenTree(nodes: TreeNode[]): TreeLine[] {
  return walkTree(nodes, (node) => node.open !== false);
}

/** Every container, collapsed or not, in display order: where a prompt can be filed. */
export function fileTargets(nodes: TreeNode[]): TreeLine[] {
  return walkTree(nodes, () => true).filter((line) => isContainer(line.node));
}

export type DropHint = "before" | "after" | "into";

export interface DropTarget {
  parentId: string | null;
  beforeId: string | null;
  hint: DropHint;
  targetId: string;
}

/**
 * Where a dragged node lands when the centre of its row is at `ratio` of the
 * row under the pointer (0 top edge, 1 bottom edge); null where it may not go.
 */
export function dropTarget(
  nodes: TreeNode[],
  dragId: string,
  overId: string,
  ratio: number,
): DropTarget | null {
  const { byId, children } = indexOf(nodes);
  const drag = byId.get(dragId);
  const over = byId.get(overId);
  if (!drag || !over || drag === over) return null;
  if (isBelow(nodes, over.id, drag.id)) return null;

  const beside = (
    parentId: string | null,
    targetId: string,
    after: boolean,
  ): DropTarget | null => {
    const siblings = (children.get(parentId) ?? []).filter((n) => n !== drag);
    const at = siblings.findIndex((n) => n.id === targetId);
    if (at < 0) return null;
    return {
      parentId,
      beforeId: after ? (siblings[at + 1]?.id ?? null) : targetId,
      hint: after ? "after" : "before",
      targetId,
    };
  };

  if (drag.kind === "project") {
    const reference = projectOf(nodes, over.id) ?? over.id;
    if (reference === drag.id) return null;
    return beside(null, reference, ratio >= 0.5);
  }
  if (
    over.kind === "project" ||
    (over.kind === "folder" && ratio >= 0.25 && ratio <= 0.75)
  ) {
    const kids = children.get(over.id) ?? [];
    if (drag.parentId === over.id && kids[kids.length - 1] === drag)
      return null;
    return {
      parentId: over.id,
      beforeId: null,
      hint: "into",
      targetId: over.id,
    };
  }
  return beside(
    over.parentId,
    over.id,
    over.kind === "folder" ? ratio > 0.75 : ratio >= 0.5,
  );
}

/** The prompts a delete takes with it: prompt nodes below, and the node itself when it is one. */
export function deleteCount(nodes: TreeNode[], nodeId: string): number {
  const below = descendantsOf(nodes, nodeId);
  let count = 0;
  for (const node of nodes) {
    if (node.kind === "prompt" && (below.has(node.id) || node.id === nodeId))
      count++;
  }
  return count;
}
