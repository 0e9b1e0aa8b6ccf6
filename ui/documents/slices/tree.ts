// The project tree: projects, folders and the prompts filed in them.
import { descendantsOf, moveTreeNode } from "../../library/tree";
import { newId, newTab, type TreeNode } from "../model";
import type { ProjectImport } from "../store";
import { type DocSlice, expand, keepActive, mapTab } from "./shared";

export interface TreeSlice {
  nodes: TreeNode[];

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
}

export const createTreeSlice: DocSlice<TreeSlice> = (set) => ({
  nodes: [],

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
});
