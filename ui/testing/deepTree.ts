// Large inputs for the tests: trees of one long folder chain, as a hostile or runaway file leaves
// them, and the time bound of tests on such inputs.
import type { TreeNode } from "../documents/model";

/**
 * The bound of tests on inputs far beyond real use: they prove linear work by counting, and this
 * bound, far above what they take, only keeps a loaded machine from failing them.
 */
export const LARGE_INPUT_TIMEOUT = 60_000;

/** A project "root" with `folders` folders, each inside the one before: "f1" … "fN". */
export function folderChain(folders: number): TreeNode[] {
  const nodes: TreeNode[] = [
    { id: "root", parentId: null, kind: "project", name: "root" },
  ];
  for (let i = 1; i <= folders; i++)
    nodes.push({
      id: `f${i}`,
      parentId: i === 1 ? "root" : `f${i - 1}`,
      kind: "folder",
      name: `f${i}`,
    });
  return nodes;
}

/** The project file of such a chain, its nodes deepest first, with a prompt in the last folder. */
export function chainProjectFile(folders: number): string {
  const nodes = [
    ...folderChain(folders),
    {
      id: "n",
      parentId: `f${folders}`,
      kind: "prompt",
      name: "",
      tabId: "d",
    },
  ].reverse();
  return JSON.stringify({
    format: "vellicor-project",
    version: 1,
    name: "root",
    nodes,
    docs: [{ id: "d", title: "Deep", content: "at the bottom" }],
    blocks: [],
  });
}
