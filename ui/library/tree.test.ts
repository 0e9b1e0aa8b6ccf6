import { describe, expect, it } from "vitest";
import type { TreeNode } from "../documents/model";
import { useLangStore } from "../platform/texts";
import { deleteQuestion, filedTabsKey } from "./ProjectTree";
import { folderChain } from "../testing/deepTree";
import {
  deleteCount,
  descendantsOf,
  dropTarget,
  fileTargets,
  flattenTree,
  moveTreeNode,
  nodePath,
  projectOf,
} from "./tree";
import { LARGE_INPUT_TIMEOUT } from "../testing/deepTree";

const project = (id: string, open?: boolean): TreeNode => ({
  id,
  parentId: null,
  kind: "project",
  name: id,
  ...(open === undefined ? {} : { open }),
});
const folder = (id: string, parentId: string, open?: boolean): TreeNode => ({
  id,
  parentId,
  kind: "folder",
  name: id,
  ...(open === undefined ? {} : { open }),
});
const prompt = (id: string, parentId: string): TreeNode => ({
  id,
  parentId,
  kind: "prompt",
  name: "",
  tabId: `tab-${id}`,
});

// P1 ── F1 ── F2 ── a        P2 ── b
//    │     └─ c                 └─ F3 (empty)
//    └─ d
const nodes: TreeNode[] = [
  project("P1"),
  folder("F1", "P1"),
  folder("F2", "F1"),
  prompt("a", "F2"),
  prompt("c", "F1"),
  prompt("d", "P1"),
  project("P2"),
  prompt("b", "P2"),
  folder("F3", "P2"),
];

describe("dropTarget", () => {
  it.each([
    // dragged, over, ratio, expected [parentId, beforeId, hint, targetId] or null
    [
      "a project onto a folder deep in another project",
      "P2",
      "F2",
      0.5,
      [null, null, "after", "P1"],
    ],
    [
      "a project onto the top of another's prompt",
      "P2",
      "a",
      0.2,
      [null, "P1", "before", "P1"],
    ],
    ["a project onto its own prompt", "P1", "d", 0.5, null],
    ["a folder onto itself", "F1", "F1", 0.5, null],
    ["a folder onto its own descendant", "F1", "a", 0.5, null],
    ["a folder onto its own sub-folder", "F1", "F2", 0.5, null],
    [
      "a prompt onto the middle half of a folder",
      "d",
      "F3",
      0.25,
      ["F3", null, "into", "F3"],
    ],
    [
      "a prompt onto a folder at three quarters",
      "d",
      "F3",
      0.75,
      ["F3", null, "into", "F3"],
    ],
    [
      "a prompt onto the top quarter of a folder",
      "d",
      "F1",
      0.2,
      ["P1", "F1", "before", "F1"],
    ],
    [
      "a prompt onto the bottom quarter of a folder",
      "b",
      "F1",
      0.8,
      ["P1", "d", "after", "F1"],
    ],
    [
      "a prompt onto a prompt's upper half",
      "d",
      "c",
      0.49,
      ["F1", "c", "before", "c"],
    ],
    [
      "a prompt onto a prompt's lower half",
      "d",
      "c",
      0.5,
      ["F1", null, "after", "c"],
    ],
    [
      "a prompt onto a project, wherever in the row",
      "a",
      "P2",
      0.01,
      ["P2", null, "into", "P2"],
    ],
    [
      "a folder onto a project, wherever in the row",
      "F3",
      "P1",
      0.99,
      ["P1", null, "into", "P1"],
    ],
    [
      "into the container whose last child it is",
      "b",
      "P2",
      0.5,
      ["P2", null, "into", "P2"],
    ],
    [
      "into the container whose last child it already is",
      "F3",
      "P2",
      0.5,
      null,
    ],
    [
      "a prompt just after itself among siblings",
      "b",
      "F3",
      0.1,
      ["P2", "F3", "before", "F3"],
    ],
    ["an unknown node", "zz", "a", 0.5, null],
    ["onto an unknown node", "a", "zz", 0.5, null],
  ] as const)("%s", (_name, drag, over, ratio, expected) => {
    const drop = dropTarget(nodes, drag, over, ratio);
    expect(
      drop && [drop.parentId, drop.beforeId, drop.hint, drop.targetId],
    ).toEqual(expected);
  });

  it("leads to a move that keeps the tree whole", () => {
    const drop = dropTarget(nodes, "P2", "F2", 0.3)!;
    const moved = moveTreeNode(nodes, "P2", drop.parentId, drop.beforeId);
    expect(flattenTree(moved).map((l) => l.node.id)).toEqual([
      "P2",
      "b",
      "F3",
      "P1",
      "F1",
      "F2",
      "a",
      "c",
      "d",
    ]);
  });
});

describe(
  "flattenTree and the filing targets",
  { timeout: LARGE_INPUT_TIMEOUT },
  () => {
    const collapsed = nodes.map((n) =>
      n.id === "F1" ? { ...n, open: false } : n,
    );
    it.each([
      ["all expanded", nodes, "P1 F1 F2 a c d P2 b F3", "0 1 2 3 2 1 0 1 1"],
      [
        "a collapsed folder hides what is below it",
        collapsed,
        "P1 F1 d P2 b F3",
        "0 1 1 0 1 1",
      ],
      [
        "a node whose chain reaches no root is not listed",
        [...nodes, folder("lost", "gone"), prompt("x", "lost")],
        "P1 F1 F2 a c d P2 b F3",
        "0 1 2 3 2 1 0 1 1",
      ],
      [
        "a cycle below a root is listed once",
        [
          project("R"),
          folder("A", "R"),
          { ...folder("B", "A") },
          { ...folder("A", "B") },
        ],
        "R A B",
        "0 1 2",
      ],
    ])("%s", (_name, list, ids, depths) => {
      const lines = flattenTree(list);
      expect(lines.map((l) => l.node.id).join(" ")).toBe(ids);
      expect(lines.map((l) => l.depth).join(" ")).toBe(depths);
    });

    it("offers a container below a collapsed ancestor for filing", () => {
      const list = collapsed.map((n) =>
        n.id === "P1" ? { ...n, open: false } : n,
      );
      expect(fileTargets(list).map((l) => `${l.node.id}:${l.depth}`)).toEqual([
        "P1:0",
        "F1:1",
        "F2:2",
        "P2:0",
        "F3:1",
      ]);
    });

    it("walks a chain far deeper than the call stack", () => {
      const deep = folderChain(20_000);
      expect(flattenTree(deep).at(-1)).toMatchObject({ depth: 20_000 });
      expect(descendantsOf(deep, "root").size).toBe(20_000);
      expect(deleteCount(deep, "f1")).toBe(0);
      // Deeper than 200 levels: no project, and the path cut to the lowest 200 labels.
      expect(projectOf(deep, "f20000")).toBeNull();
      const path = nodePath(deep, [], "f20000");
      expect([path.length, path[0], path.at(-1)]).toEqual([
        200,
        "f19801",
        "f20000",
      ]);
    });
  },
);

describe("deleting a node", () => {
  useLangStore.setState({ lang: "en" });
  it.each([
    [
      "a project with three prompts at any depth",
      "P1",
      3,
      "Delete project “P1”?\n\nIt contains 3 prompts, which will be permanently deleted.",
    ],
    [
      "a folder with one prompt",
      "F2",
      1,
      "Delete folder “F2”?\n\nIt contains one prompt, which will be permanently deleted.",
    ],
    ["an empty folder", "F3", 0, "Delete folder “F3”?\n\nIt is empty."],
    [
      "a prompt",
      "a",
      1,
      "Delete prompt “Label a”?\n\nThe content will be permanently deleted.",
    ],
  ])("%s", (_name, id, count, question) => {
    const node = nodes.find((n) => n.id === id)!;
    expect(deleteCount(nodes, id)).toBe(count);
    expect(deleteQuestion(nodes, `Label ${id}`, node)).toBe(question);
  });

  it("takes braces in a name as they stand", () => {
    const odd = { ...folder("F3", "P2"), name: "{detail}" };
    expect(deleteQuestion([odd], "", odd)).toBe(
      "Delete folder “{detail}”?\n\nIt is empty.",
    );
  });
});

describe("the filed tabs' key", () => {
  const tabs = [
    { id: "t1", title: "One", nodeId: "n1", content: "a" },
    { id: "t2", title: "Loose", content: "b" },
    { id: "t3", title: "Three", nodeId: "n3", open: false, content: "c" },
  ];
  const key = filedTabsKey(tabs);
  it.each([
    [
      "typing in a filed prompt",
      (t: (typeof tabs)[number]) =>
        t.id === "t1" ? { ...t, content: "ab" } : t,
      false,
    ],
    [
      "renaming a loose prompt",
      (t: (typeof tabs)[number]) => (t.id === "t2" ? { ...t, title: "L2" } : t),
      false,
    ],
    [
      "renaming a filed prompt",
      (t: (typeof tabs)[number]) =>
        t.id === "t1" ? { ...t, title: "Uno" } : t,
      true,
    ],
    [
      "reopening a filed prompt",
      (t: (typeof tabs)[number]) => (t.id === "t3" ? { ...t, open: true } : t),
      true,
    ],
    [
      "filing a loose prompt",
      (t: (typeof tabs)[number]) =>
        t.id === "t2" ? { ...t, nodeId: "n2" } : t,
      true,
    ],
  ])("%s changes it: %s", (_name, change, changes) => {
    expect(filedTabsKey(tabs.map(change)) !== key).toBe(changes);
  });
});
