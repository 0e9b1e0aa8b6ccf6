// The prompts that use a block, as the block editor lists them, and the version a save gives.
import { shownTitle, type LibraryItem, type Tab, type TreeNode } from "../documents/model";
import { blockUsage, type BlockUse } from "../editor/references";
import { currentLanguage } from "../platform/texts";
import { STATUS_RANK } from "../editor/sources";
import { nodePath } from "./tree";

/** The tab's tree path while it is filed, else its title. */
export function tabLabel(
  tab: Pick<Tab, "title" | "nodeId">,
  nodes: TreeNode[],
  tabs: Pick<Tab, "id" | "title">[],
): string {
  return tab.nodeId !== undefined && nodes.some((n) => n.id === tab.nodeId)
    ? nodePath(nodes, tabs, tab.nodeId).join(" / ")
    : shownTitle(tab.title);
}

export type LabelledUse = BlockUse & { label: string };

/** Outdated first, then ignored, then current; by label within a state. */
export function labelledUses(
  tabs: Tab[],
  nodes: TreeNode[],
  item: Pick<LibraryItem, "id" | "kind" | "version">,
): LabelledUse[] {
  if (item.kind === "template") return [];
  const collator = new Intl.Collator(currentLanguage());
  return blockUsage(tabs, item.id, item.version)
    .map((use) => ({ ...use, label: tabLabel(use, nodes, tabs) }))
    .sort(
      (a, b) =>
        STATUS_RANK[a.state] - STATUS_RANK[b.state] ||
        collator.compare(a.label, b.label),
    );
}

/** What the block editor's save writes: a new version exactly when the content changed. */
export function savedFields(
  item: Pick<LibraryItem, "content" | "version">,
  title: string,
  content: string,
): { title: string; content: string; version: number } {
  const version = item.version ?? 1;
  return {
    title,
    content,
    version: content === item.content ? version : version + 1,
  };
}
