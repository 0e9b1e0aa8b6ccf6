import type { Tab, TreeNode } from "../documents/model";

// Stored trees may be broken; every walk up a parent chain is bounded.
const MAX_DEPTH = 200;

export function projectOf(nodes: TreeNode[], nodeId: string): string | null {
  const byId = new Map(nodes.map((node) => [node.id, node]));
  let node = byId.get(nodeId);
  for (let steps = 0; node && node.parentId !== null; steps++) {
    if (steps >= MAX_DEPTH) return null;
    node = byId.get(node.parentId);
  }
  return node && node.kind === "project" ? node.id : null;
}

export function descendantsOf(nodes: TreeNode[], nodeId: string): Set<string> {
  const children = new Map<string, TreeNode[]>();
  for (const node of nodes) {
    if (node.parentId === null) continue;
    const list = children.get(node.parentId) ?? [];
    list.push(node);
    children.set(node.parentId, list);
  }
  const found = new Set<string>();
  const visit = (id: string) => {
    for (const child of children.get(id) ?? []) {
      if (found.has(child.id)) continue;
      found.add(child.id);
      visit(child.id);
    }
  };
  visit(nodeId);
  return found;
}

export function nodePath(
  nodes: TreeNode[],
  tabs: Pick<Tab, "id" | "title">[],
  nodeId: string,
): string[] {
  const byId = new Map(nodes.map((node) => [node.id, node]));
  const labels: string[] = [];
  let node = byId.get(nodeId);
  for (let steps = 0; node && steps < MAX_DEPTH; steps++) {
    const { tabId } = node;
    labels.unshift(
      node.kind === "prompt"
        ? (tabs.find((tab) => tab.id === tabId)?.title ?? "?")
        : node.name,
    );
    node = node.parentId === null ? undefined : byId.get(node.parentId);
  }
  return labels;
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
