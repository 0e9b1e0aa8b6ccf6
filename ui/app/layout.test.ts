import { describe, expect, it } from "vitest";
import type { LibraryItem, TreeNode } from "../documents/model";
import {
  itemInitials,
  itemsForTab,
  menuShortcutLabel,
  suggestItemName,
} from "./layout";

describe("itemInitials", () => {
  it.each([
    ["Code review", "Cr"],
    ["role: senior-developer", "Rs"],
    ["Refactoring", "Re"],
    ["Ärger über Kunden", "Äü"],
    ["## !!", "##"],
    ["", ""],
    ["x", "X"],
    ["2 Schritte", "2s"],
  ])("%j gives %j", (title, expected) => {
    expect(itemInitials(title)).toBe(expected);
  });
});

describe("menuShortcutLabel", () => {
  it.each([
    ["de", "Linux x86_64", "Strg+T", "Strg+Shift+T"],
    ["en", "Linux x86_64", "Ctrl+T", "Ctrl+Shift+T"],
    ["it", "MacIntel", "⌘T", "⌘⇧T"],
  ])("%s on %s", (lang, platform, plain, shifted) => {
    const label = menuShortcutLabel(lang, platform);
    expect([label("T"), label("T", true)]).toEqual([plain, shifted]);
  });
});

describe("itemsForTab", () => {
  const nodes: TreeNode[] = [
    { id: "p", parentId: null, kind: "project", name: "P" },
    { id: "f", parentId: "p", kind: "folder", name: "F" },
    { id: "n", parentId: "f", kind: "prompt", name: "", tabId: "t" },
  ];
  const item = (id: string, projectIds?: string[]): LibraryItem => ({
    id,
    kind: "snippet",
    title: id,
    content: "",
    version: 1,
    ...(projectIds ? { projectIds } : {}),
  });
  const library = [
    item("everywhere"),
    item("ours", ["p"]),
    item("theirs", ["q"]),
  ];
  const tab = { id: "t", title: "T", content: "", vars: {}, anchors: [] };

  it("offers a loose tab only the items for every project", () => {
    expect(itemsForTab(library, nodes, tab).map((i) => i.id)).toEqual([
      "everywhere",
    ]);
  });

  it("offers a filed tab its project's items too, however deep it lies", () => {
    expect(
      itemsForTab(library, nodes, { ...tab, nodeId: "n" }).map((i) => i.id),
    ).toEqual(["everywhere", "ours"]);
  });
});

describe("suggestItemName", () => {
  it.each([
    ["\n\n  ## Output format\nmore", "Output format"],
    ["> - * quoted item", "quoted item"],
    ["#hashtag-free", "hashtag-free"],
    ["a".repeat(40), "a".repeat(40)],
    [`${"word ".repeat(8)}tail`, `${"word ".repeat(8).trimEnd()}…`],
    ["   \n\t", ""],
  ])("%j gives %j", (text, expected) => {
    expect(suggestItemName(text)).toBe(expected);
  });
});
