import { describe, expect, it } from "vitest";
import type { LibraryItem } from "../documents/model";
import { canonicalJson, mergeCollection, mergeSyncState } from "./merge";
import type { SyncedDoc, SyncedState } from "./syncedState";

const rec = (id: string, v = 0) => ({ id, v });
const ids = (list: { id: string }[]) => list.map((r) => r.id).join(",");

const block = (
  id: string,
  content = "c",
  extra: Partial<LibraryItem> = {},
): LibraryItem => ({
  id,
  kind: "snippet",
  title: `B ${id}`,
  content,
  version: 1,
  ...extra,
});
const doc = (id: string, nodeId: string, content = "c"): SyncedDoc => ({
  id,
  nodeId,
  title: `D ${id}`,
  content,
  vars: {},
  anchors: [],
  images: {},
});
type Node = SyncedState["nodes"][number];
const folder = (id: string, parentId: string | null = null): Node => ({
  id,
  parentId,
  kind: "folder",
  name: id,
});
const project = (id: string): Node => ({
  id,
  parentId: null,
  kind: "project",
  name: id,
});
const prompt = (id: string, parentId: string, tabId: string): Node => ({
  id,
  parentId,
  kind: "prompt",
  name: "",
  tabId,
});
const state = (s: Partial<SyncedState>): SyncedState => ({
  library: [],
  folders: [],
  nodes: [],
  docs: [],
  ...s,
});

let counter = 0;
const ids_ = () => `new${++counter}`;

describe("canonical JSON", () => {
  it("sorts keys at every depth and leaves out undefined members", () => {
    expect(
      canonicalJson({ b: 1, a: { d: [2, { z: 1, y: undefined }], c: null } }),
    ).toBe('{"a":{"c":null,"d":[2,{"z":1}]},"b":1}');
  });
});

describe("mergeCollection", () => {
  it.each([
    ["local reordered leads", "A,B,C", "A,C,B", "A,B,C,D", "A,C,B,D"],
    ["remote reordered leads", "A,B,C", "A,B,C,E", "C,A,B", "C,A,B,E"],
  ])("%s", (_name, base, local, remote, want) => {
    const list = (s: string) => s.split(",").map((id) => rec(id));
    expect(
      ids(mergeCollection(list(base), list(local), list(remote)).merged),
    ).toBe(want);
  });

  it.each<
    [
      string,
      number | null,
      number | null,
      number | null,
      number | null,
      boolean,
    ]
  >([
    // name, base, local, remote → result (null: absent), conflict
    ["only remote changed", 0, 0, 1, 1, false],
    ["only local changed", 0, 1, 0, 1, false],
    ["same edit on both", 0, 2, 2, 2, false],
    ["both changed differently", 0, 1, 2, 1, true],
    ["remote deleted, local untouched", 0, 0, null, null, false],
    ["remote deleted what local changed", 0, 1, null, 1, false],
    ["local deleted what remote changed", 0, null, 2, 2, false],
    ["both deleted", 0, null, null, null, false],
    ["added on both differently", null, 1, 2, 1, true],
  ])("%s", (_name, b, l, r, want, conflict) => {
    const side = (v: number | null) => (v === null ? [] : [rec("x", v)]);
    const { merged, conflicts } = mergeCollection(side(b), side(l), side(r));
    expect(merged).toEqual(side(want));
    expect(conflicts.length > 0).toBe(conflict);
  });
});

describe("mergeSyncState", () => {
  const tree = [project("p"), folder("f", "p"), prompt("n1", "f", "d1")];
  const base = state({
    nodes: tree,
    docs: [doc("d1", "n1")],
    library: [block("b1"), block("b2")],
  });

  it("leaves everything as it is when all three agree", () => {
    const { state: merged, conflicts } = mergeSyncState(base, base, base, ids_);
    expect(canonicalJson(merged)).toBe(canonicalJson(base));
    expect(conflicts).toBe(0);
  });

  it("keeps the local prompt and files the remote one beside it, marked as a conflict", () => {
    const local = { ...base, docs: [doc("d1", "n1", "mine")] };
    const remote = {
      ...base,
      docs: [{ ...doc("d1", "n1", "theirs"), autoTitle: true as const }],
    };
    counter = 0;
    const { state: merged, conflicts } = mergeSyncState(
      base,
      local,
      remote,
      ids_,
      "Konflikt",
    );
    expect(conflicts).toBe(1);
    expect(merged.docs).toEqual([
      doc("d1", "n1", "mine"),
      { ...doc("new1", "new2", "theirs"), title: "D d1 (Konflikt)" },
    ]);
    expect(merged.nodes.at(-1)).toEqual(prompt("new2", "f", "new1"));
  });

  it("copies a block changed on both sides and drops one deleted on one side only", () => {
    const local = { ...base, library: [block("b1", "mine")] };
    const remote = { ...base, library: [block("b1", "theirs"), block("b2")] };
    counter = 0;
    const { state: merged, conflicts } = mergeSyncState(
      base,
      local,
      remote,
      ids_,
      "conflict",
    );
    expect(conflicts).toBe(1);
    expect(merged.library.map((b) => [b.id, b.title, b.content])).toEqual([
      ["b1", "B b1", "mine"],
      ["new1", "B b1 (conflict)", "theirs"],
    ]);
  });

  it("restores the folders of a prompt edited remotely that the local side deleted", () => {
    const local = state({ nodes: [], docs: [], library: base.library });
    const remote = { ...base, docs: [doc("d1", "n1", "edited")] };
    const { state: merged, conflicts } = mergeSyncState(
      base,
      local,
      remote,
      ids_,
    );
    expect(conflicts).toBe(0);
    expect(merged.docs).toEqual([doc("d1", "n1", "edited")]);
    expect(merged.nodes.map((n) => n.id).sort()).toEqual(["f", "n1", "p"]);
  });

  it("drops prompt nodes without a doc and orphaned subtrees, and project references that went away", () => {
    const local = state({
      nodes: [
        project("p"),
        folder("a", "gone"),
        folder("b", "a"),
        prompt("n9", "p", "nodoc"),
      ],
      library: [block("b1", "c", { projectIds: ["p", "q"], folderId: "lost" })],
    });
    const { state: merged } = mergeSyncState(local, local, local, ids_);
    expect(merged.nodes.map((n) => n.id)).toEqual(["p"]);
    expect(merged.library[0].projectIds).toEqual(["p"]);
    expect(merged.library[0]).not.toHaveProperty("folderId");
  });

  it("keeps the local name of a node renamed on both sides without counting it", () => {
    const local = {
      ...base,
      nodes: [project("p"), { ...folder("f", "p"), name: "mine" }, tree[2]],
    };
    const remote = {
      ...base,
      nodes: [project("p"), { ...folder("f", "p"), name: "theirs" }, tree[2]],
    };
    const { state: merged, conflicts } = mergeSyncState(
      base,
      local,
      remote,
      ids_,
    );
    expect(merged.nodes.find((n) => n.id === "f")?.name).toBe("mine");
    expect(conflicts).toBe(0);
  });
});
