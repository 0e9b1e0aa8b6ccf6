// Steps more than one slice of the document store takes.
import type { StateCreator } from "zustand";
import { isOpenTab, newTab, type Tab, type TreeNode } from "../model";
import type { DocStore } from "../store";

/** A part of the one document store: its own state and steps, seeing the whole state. */
export type DocSlice<T> = StateCreator<DocStore, [], [], T>;

export function withoutKey<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!Object.hasOwn(map, key)) return map;
  const { [key]: _gone, ...rest } = map;
  return rest;
}

export function mapTab(tabs: Tab[], id: string, change: (tab: Tab) => Tab): Tab[] {
  return tabs.map((tab) => (tab.id === id ? change(tab) : tab));
}

export function expand(nodes: TreeNode[], id: string | null): TreeNode[] {
  return nodes.map((node) =>
    node.id === id && node.open !== true ? { ...node, open: true } : node,
  );
}

/** The active tab after tabs went away: the current one, else the first open one, else a new one. */
export function keepActive(tabs: Tab[], activeId: string) {
  const open = tabs.filter(isOpenTab);
  if (open.some((tab) => tab.id === activeId)) return { tabs, activeId };
  if (open.length > 0) return { tabs, activeId: open[0].id };
  const fresh = newTab();
  return { tabs: [...tabs, fresh], activeId: fresh.id };
}
