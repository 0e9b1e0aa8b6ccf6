import { beforeEach, describe, expect, it } from "vitest";
import { useLangStore } from "../platform/texts";
import {
  acceptStoredState,
  normalizeLibrary,
  type AcceptedDocuments,
} from "./accept";
import type { Tab } from "./model";

function counter() {
  let n = 0;
  return () => `new-${++n}`;
}

function accept(
  stored: unknown,
  images: unknown = undefined,
  starterPending = false,
): AcceptedDocuments {
  return acceptStoredState(stored, images, {
    starterPending,
    makeId: counter(),
  });
}

const tab = (id: string, fields: Partial<Tab> = {}) => ({
  id,
  title: id,
  content: `text of ${id}`,
  vars: {},
  anchors: [],
  ...fields,
});

const project = (id: string, name = id) => ({
  id,
  parentId: null,
  kind: "project",
  name,
});
const folder = (id: string, parentId: string) => ({
  id,
  parentId,
  kind: "folder",
  name: id,
});
const prompt = (id: string, parentId: string, tabId: string) => ({
  id,
  parentId,
  kind: "prompt",
  name: "",
  tabId,
});

const nodeIds = (r: AcceptedDocuments) => r.state.nodes.map((n) => n.id);
const fileOf = (r: AcceptedDocuments, id: string) =>
  r.state.tabs.find((t) => t.id === id)?.nodeId;

beforeEach(() => useLangStore.setState({ lang: "en" }));

describe("accepting stored documents", () => {
  const current = {
    tabs: [
      tab("t1", { nodeId: "stale", extra: { kept: true } } as Partial<Tab>),
      tab("t2", {
        open: false,
        closedAt: 5,
        anchors: [
          {
            id: "a1",
            from: 0,
            to: 4,
            ref: {
              kind: "block",
              srcId: "b1",
              title: "B",
              rev: "2",
              base: "text",
            },
          },
        ],
      }),
    ],
    activeId: "t1",
    library: [
      {
        id: "b1",
        kind: "snippet",
        title: "B",
        content: "text",
        version: 2,
        history: [{ v: 1, title: "B", content: "old", at: 1 }],
        projectIds: ["p1"],
        folderId: "f1",
        origin: "vl-dev-en-b",
      },
    ],
    libFolders: [{ id: "f1", name: "Folder", open: false }],
    nodes: [project("p1"), folder("d1", "p1"), prompt("n1", "d1", "t1")],
  };

  it.each<[string, unknown, (r: AcceptedDocuments) => void]>([
    [
      "a well-formed state as it was, unknown fields and all",
      current,
      (r) => {
        const expected = structuredClone(current);
        expected.tabs[0].nodeId = "n1";
        expect(r.state).toEqual(expected);
      },
    ],
    [
      "the project layout as one project node followed by its prompts",
      {
        tabs: [tab("t1", { projectId: "p1" } as Partial<Tab>), tab("t2")],
        activeId: "t1",
        projects: [{ id: "p1", name: "Alpha" }, { id: "p2" }, "junk"],
        library: [{ id: "b1", projectId: "p1", projectIds: ["p1", "p2"] }],
      },
      (r) => {
        expect(r.state.nodes).toEqual([
          project("p1", "Alpha"),
          prompt("new-1", "p1", "t1"),
          project("p2", "Projekt"),
        ]);
        expect(r.state.tabs[0]).not.toHaveProperty("projectId");
        expect(fileOf(r, "t1")).toBe("new-1");
        expect(fileOf(r, "t2")).toBeUndefined();
        expect(r.state.library[0].projectIds).toEqual(["p1", "p2"]);
        expect(r.state.library[0]).not.toHaveProperty("projectId");
      },
    ],
    [
      "a nodes list, even empty, in place of the projects",
      {
        tabs: [tab("t1", { projectId: "p1" } as Partial<Tab>)],
        projects: [{ id: "p1" }],
        nodes: [],
      },
      (r) => {
        expect(r.state.nodes).toEqual([]);
        expect(fileOf(r, "t1")).toBeUndefined();
      },
    ],
    [
      "the projects when nodes is not a list",
      {
        tabs: [tab("t1", { projectId: "p1" } as Partial<Tab>)],
        projects: [{ id: "p1" }],
        nodes: null,
      },
      (r) => expect(fileOf(r, "t1")).toBe("new-1"),
    ],
    [
      "closed tabs of the older layout, appended and still filed",
      {
        tabs: [tab("t1")],
        closed: [
          { tab: tab("t2", { projectId: "p1" } as Partial<Tab>), at: 42 },
          { tab: tab("t1"), at: 1 },
          { tab: { id: "t3", content: "x" } },
          { at: 3 },
        ],
        projects: [{ id: "p1" }],
      },
      (r) => {
        expect(r.state.tabs.map((t) => [t.id, t.open, t.closedAt])).toEqual([
          ["t1", undefined, undefined],
          ["t2", false, 42],
          ["t3", false, undefined],
        ]);
        expect(r.state.tabs[2].anchors).toEqual([]);
        expect(fileOf(r, "t2")).toBe("new-1");
      },
    ],
    [
      "no prompt node for a missing tab, and a stale nodeId as loose",
      {
        tabs: [tab("t1", { nodeId: "gone" })],
        nodes: [project("p1"), prompt("n1", "p1", "t9")],
      },
      (r) => {
        expect(nodeIds(r)).toEqual(["p1"]);
        expect(fileOf(r, "t1")).toBeUndefined();
      },
    ],
    [
      "no chain below a missing grandparent, so its prompt turns loose",
      {
        tabs: [tab("t1")],
        nodes: [project("p1"), folder("d2", "d1"), prompt("n1", "d2", "t1")],
      },
      (r) => {
        expect(nodeIds(r)).toEqual(["p1"]);
        expect(fileOf(r, "t1")).toBeUndefined();
      },
    ],
    [
      "no cycle, no child of a prompt, no root that is not a project",
      {
        tabs: [tab("t1"), tab("t2"), tab("t3")],
        nodes: [
          folder("c1", "c2"),
          folder("c2", "c1"),
          prompt("n1", "c1", "t1"),
          project("p1"),
          prompt("n2", "p1", "t2"),
          prompt("n3", "n2", "t3"),
          { id: "r1", parentId: null, kind: "folder", name: "r" },
          { id: "x1", parentId: "p1", kind: "shelf", name: "?" },
          { id: "x2", kind: "folder", name: "no parent" },
        ],
      },
      (r) => {
        expect(nodeIds(r)).toEqual(["p1", "n2"]);
        expect(r.state.tabs.map((t) => t.nodeId)).toEqual([
          undefined,
          "n2",
          undefined,
        ]);
      },
    ],
    [
      "one file per tab, the last kept one naming it, and the first of an id",
      {
        tabs: [tab("t1")],
        nodes: [
          project("p1"),
          prompt("n1", "p1", "t1"),
          prompt("n2", "p1", "t1"),
          prompt("n3", "gone", "t1"),
          folder("p1", "p1"),
        ],
      },
      (r) => {
        expect(nodeIds(r)).toEqual(["p1", "n2"]);
        expect(fileOf(r, "t1")).toBe("n2");
      },
    ],
    [
      "library items cleaned against projects and folders",
      {
        tabs: [tab("t1")],
        nodes: [project("p1")],
        libFolders: [{ id: "f1", name: "F" }, { id: "f2" }, { name: "n" }],
        library: [
          { id: "b1", projectIds: ["gone"], folderId: "f2", title: "x" },
          {
            id: "b2",
            version: 4,
            projectIds: ["p1", "p1", 7],
            history: [{ v: 1, title: "a", content: "b", at: "yesterday" }],
          },
          {
            id: "b3",
            history: [
              { v: 2, title: "a", content: "b", at: 2 },
              { v: 1, title: "a", at: 1 },
            ],
          },
          { id: "b1", title: "repeated id" },
          { title: "no id" },
          "junk",
        ],
      },
      (r) => {
        expect(r.state.libFolders).toEqual([{ id: "f1", name: "F" }]);
        const [b1, b2, b3] = r.state.library;
        expect(r.state.library).toHaveLength(3);
        expect(b1).toEqual({
          id: "b1",
          kind: "snippet",
          title: "x",
          content: "",
          version: 1,
        });
        expect(b2).toMatchObject({ version: 4, projectIds: ["p1"] });
        expect(b2).not.toHaveProperty("history");
        expect(b3.history).toEqual([{ v: 2, title: "a", content: "b", at: 2 }]);
      },
    ],
    [
      "the first open tab when the active one is closed",
      {
        tabs: [tab("t1", { open: false }), tab("t2"), tab("t3")],
        activeId: "t1",
      },
      (r) => expect(r.state.activeId).toBe("t2"),
    ],
    [
      "one more, empty and active tab when all are closed",
      { tabs: [tab("t1", { open: false })], activeId: "t1", library: [] },
      (r) => {
        expect(r.state.tabs).toHaveLength(2);
        expect(r.state.tabs[1]).toEqual({
          id: "new-1",
          title: "Untitled",
          content: "",
          vars: {},
          anchors: [],
        });
        expect(r.state.activeId).toBe("new-1");
      },
    ],
    [
      "a first start as one empty tab and the seed items",
      undefined,
      (r) => {
        expect(r.state.tabs.map((t) => t.id)).toEqual(["new-4"]);
        expect(r.state.activeId).toBe("new-4");
        expect(r.state.library.map((i) => [i.kind, i.title])).toEqual([
          ["snippet", "Role"],
          ["snippet", "Output format"],
          ["template", "Code review"],
        ]);
        expect(r.state.library[0].content).toBe(
          "You are an experienced {{role}}.\n",
        );
        expect(r.images).toEqual({});
      },
    ],
  ])("takes %s", (_, stored, check) => {
    check(accept(stored));
  });

  it("leaves the library empty while the starter choice is pending", () => {
    const first = accept(undefined, undefined, true);
    expect(first.state.library).toEqual([]);
    const stored = accept({ library: [{ id: "b1" }] }, undefined, true);
    expect(stored.state.library.map((item) => item.id)).toEqual(["b1"]);
  });

  it("seeds in the language of the moment", () => {
    useLangStore.setState({ lang: "de" });
    expect(accept(undefined).state.library[0].title).toBe("Rolle");
  });
});

describe("accepting malformed stored data", () => {
  it.each<[string, unknown]>([
    ["a text", "garbage"],
    ["a number", 42],
    ["a list", [1, 2]],
    ["null", null],
    [
      "fields of the wrong type",
      { tabs: "x", nodes: 5, projects: {}, library: {}, libFolders: 1 },
    ],
    [
      "entries of the wrong type",
      {
        tabs: [null, 3, [], { id: 5 }],
        nodes: [null, { id: 1 }],
        closed: [null, { tab: 4 }],
        library: [null, { id: "b", version: "3", history: "h" }],
        activeId: 9,
      },
    ],
  ])("copes with %s", (_, stored) => {
    const r = accept(stored, "not images");
    const open = r.state.tabs.filter((t) => t.open !== false);
    expect(open.some((t) => t.id === r.state.activeId)).toBe(true);
    expect(r.images).toEqual({});
  });

  it("keeps a tab's text whatever is wrong with its record", () => {
    const r = accept({
      tabs: [
        { id: "t1", content: "first" },
        { id: "t1", content: "same id" },
        { content: "no id", title: 7, vars: { a: 1, b: "x", c: {} } },
      ],
    });
    expect(r.state.tabs.map((t) => [t.id, t.content, t.title])).toEqual([
      ["t1", "first", "Untitled"],
      ["new-1", "same id", "Untitled"],
      ["new-2", "no id", "7"],
    ]);
    expect(r.state.tabs[2].vars).toEqual({ a: "1", b: "x" });
  });

  it("drops anchors the content cannot hold or whose source is broken", () => {
    const ref = { kind: "tab", srcId: "t9", title: "T", rev: 3, base: "ab" };
    const r = accept({
      tabs: [
        tab("t1", {
          content: "abcd",
          anchors: [
            { id: "ok", from: 0, to: 2, ref },
            { id: "image", from: 2, to: 4 },
            { id: "empty", from: 2, to: 2 },
            { id: "past", from: 3, to: 5 },
            { id: "neg", from: -1, to: 1 },
            { id: "frac", from: 0.5, to: 1 },
            { id: "badref", from: 0, to: 1, ref: { kind: "x", srcId: "y" } },
            { id: "ok", from: 1, to: 2 },
            "junk",
          ] as never,
        }),
      ],
    });
    const anchors = r.state.tabs[0].anchors;
    expect(anchors.map((a) => a.id)).toEqual(["ok", "image"]);
    expect(anchors[0].ref?.rev).toBe("3");
  });

  it("keeps only image data URLs", () => {
    const images = {
      t1: { a1: "data:image/webp;base64,AAAA", a2: "http://x", a3: 5 },
      t2: "junk",
      t3: { a4: "javascript:alert(1)" },
    };
    expect(accept({ tabs: [tab("t1")] }, images).images).toEqual({
      t1: { a1: "data:image/webp;base64,AAAA" },
    });
  });
});

describe("normalizeLibrary on its own", () => {
  it("invents no ids, so merged data converges", () => {
    const merged = [{ id: "b1", title: "a" }, { title: "b" }, { id: "b1" }];
    const once = normalizeLibrary(merged, new Set(), new Set());
    expect(once.map((i) => i.id)).toEqual(["b1"]);
    expect(normalizeLibrary(once, new Set(), new Set())).toEqual(once);
  });
});
