import { describe, expect, it } from "vitest";
import type { LibraryFolder, LibraryItem } from "../documents/model";
import {
  dropMove,
  entriesInView,
  groupLibrary,
  HEADER_HEIGHT,
  isVisible,
  listEntries,
  ROW_HEIGHT,
  type Visibility,
} from "./visibility";

const item = (id: string, fields: Partial<LibraryItem> = {}): LibraryItem => ({
  id,
  kind: "snippet",
  title: id,
  content: "",
  version: 1,
  ...fields,
});
const view = (fields: Partial<Visibility> = {}): Visibility => ({
  search: "",
  mode: "here",
  activeProject: null,
  menuId: null,
  ...fields,
});

describe("which items the panel lists", () => {
  const scoped = item("scoped", { projectIds: ["p1"] });
  it.each([
    [
      "an item without projects, with no active project",
      item("free"),
      view(),
      true,
    ],
    [
      "a project's item, with no active project and the mode here",
      scoped,
      view(),
      false,
    ],
    [
      "a project's item, in its project",
      scoped,
      view({ activeProject: "p1" }),
      true,
    ],
    [
      "a project's item, in another project",
      scoped,
      view({ activeProject: "p2" }),
      false,
    ],
    [
      "a project's item, with the mode all",
      scoped,
      view({ mode: "all" }),
      true,
    ],
    [
      "a project's item whose menu is open",
      scoped,
      view({ menuId: "scoped" }),
      true,
    ],
    [
      "ABCD for the search abc",
      item("x", { title: "ABCD" }),
      view({ search: " abc " }),
      true,
    ],
    [
      "an item whose content alone holds abc",
      item("x", { title: "Other", content: "abc" }),
      view({ search: "abc" }),
      false,
    ],
    [
      "an open menu's item that the search leaves out",
      item("x", { title: "Other" }),
      view({ search: "abc", menuId: "x" }),
      false,
    ],
  ])("%s", (_what, entry, v, expected) => {
    expect(isVisible(entry, v)).toBe(expected);
  });
});

describe("groups and their order", () => {
  const folders: LibraryFolder[] = [
    { id: "f1", name: "One" },
    { id: "f2", name: "Two", open: false },
  ];
  const library = [
    item("a", { folderId: "f1", title: "alpha" }),
    item("b", { folderId: "f2", title: "beta" }),
    item("c", { title: "gamma" }),
    item("d", { folderId: "f1", title: "delta" }),
  ];

  it("draws open folders' items in library order, then the items without a folder", () => {
    const g = groupLibrary(library, folders, view());
    expect(
      g.folders.map((f) => [f.folder.id, f.items.map((i) => i.id), f.expanded]),
    ).toEqual([
      ["f1", ["a", "d"], true],
      ["f2", ["b"], false],
    ]);
    expect(g.sortable).toEqual(["a", "d", "c"]);
    expect([g.looseHeader, g.noMatch]).toEqual([true, false]);
  });

  it("during a search hides folders without matches and opens closed ones with matches", () => {
    const g = groupLibrary(library, folders, view({ search: "bet" }));
    expect(g.folders.map((f) => [f.folder.id, f.expanded])).toEqual([
      ["f2", true],
    ]);
    expect(g.sortable).toEqual(["b"]);
  });

  it("keeps the no-folder header with every item in a folder, and says nothing matched", () => {
    const g = groupLibrary([library[0]], folders, view({ search: "zzz" }));
    expect([g.looseHeader, g.loose.length, g.noMatch]).toEqual([true, 0, true]);
    expect(groupLibrary([], [], view()).noMatch).toBe(false);
  });
});

describe("where a drop puts an item", () => {
  // A folder with three items, then two items without a folder.
  const library = [
    item("f-1", { folderId: "f1" }),
    item("f-2", { folderId: "f1" }),
    item("f-3", { folderId: "f1" }),
    item("x", { folderId: "f2" }),
    item("l-1"),
    item("l-2"),
  ];
  it.each([
    [
      "first onto third of a folder: after it",
      "f-1",
      "f-3",
      { id: "f-1", folderId: "f1", beforeId: "x" },
    ],
    [
      "third onto first: before it",
      "f-3",
      "f-1",
      { id: "f-3", folderId: "f1", beforeId: "f-1" },
    ],
    [
      "onto another folder's header: appended there",
      "l-1",
      "f:f2",
      { id: "l-1", folderId: "f2", beforeId: null },
    ],
    [
      "onto the no-folder header",
      "f-2",
      "f:none",
      { id: "f-2", folderId: null, beforeId: null },
    ],
    [
      "onto the last item of the list: appended",
      "l-1",
      "l-2",
      { id: "l-1", folderId: null, beforeId: null },
    ],
    [
      "from an earlier folder onto a later item: before it, in its folder",
      "f-1",
      "l-1",
      { id: "f-1", folderId: null, beforeId: "l-1" },
    ],
    ["over itself: nothing", "f-1", "f-1", null],
    ["over nothing: nothing", "f-1", null, null],
  ])("%s", (_what, active, over, expected) => {
    expect(dropMove(library, active, over)).toEqual(expected);
  });
});

describe("the entries drawn for a window of the list", () => {
  const library = Array.from({ length: 100 }, (_, i) =>
    item(`i${i}`, i < 10 ? { folderId: "f1" } : {}),
  );
  const entries = listEntries(
    groupLibrary(library, [{ id: "f1", name: "F" }], view()),
  );
  it("places folder rows under their header and the rest under the no-folder header", () => {
    expect(entries.slice(0, 2).map((e) => [e.kind, e.top])).toEqual([
      ["folder", 0],
      ["row", HEADER_HEIGHT],
    ]);
    expect(entries[11]).toMatchObject({
      kind: "loose",
      top: HEADER_HEIGHT + 10 * ROW_HEIGHT,
    });
  });
  it.each([
    ["the top", 0, 2 * ROW_HEIGHT, null, ["folder", "i0", "i1"]],
    [
      "a window that starts inside a row",
      HEADER_HEIGHT + ROW_HEIGHT + 5,
      10,
      null,
      ["i1"],
    ],
    ["a window past the end", 1e6, 100, null, []],
    ["a window that keeps the dragged row", 0, 10, "i99", ["folder", "i99"]],
  ])("draws %s", (_what, top, height, keep, ids) => {
    expect(
      entriesInView(entries, top, height, keep).map((e) =>
        e.kind === "row" ? e.item.id : e.kind,
      ),
    ).toEqual(ids);
  });
});
