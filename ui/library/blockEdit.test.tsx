import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Anchor, LibraryItem, Tab } from "../documents/model";
import { useDocStore } from "../documents/store";
import { BlockEditDialog } from "./BlockEditDialog";
import { labelledUses, savedFields } from "./blockUses";
import { enterText } from "../testing/dom";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const ref = (id: string, rev: string, ignored?: string): Anchor => ({
  id,
  from: 0,
  to: 0,
  ref: {
    kind: "block",
    srcId: "b1",
    title: "B",
    rev,
    base: "",
    ...(ignored ? { ignored } : {}),
  },
});
const tab = (
  id: string,
  anchors: Anchor[],
  fields: Partial<Tab> = {},
): Tab => ({
  id,
  title: id,
  content: "",
  vars: {},
  anchors,
  ...fields,
});
const block = (fields: Partial<LibraryItem> = {}): LibraryItem => ({
  id: "b1",
  kind: "snippet",
  title: "Rules",
  content: "v5 text",
  version: 5,
  ...fields,
});
const stored = () => useDocStore.getState().library[0];
const save = (title: string, content: string) =>
  useDocStore.getState().updateLib("b1", savedFields(stored(), title, content));

beforeEach(() =>
  useDocStore.setState({
    tabs: [tab("t0", [])],
    activeId: "t0",
    library: [],
    libFolders: [],
    nodes: [],
  }),
);

describe("versions written by the block editor", () => {
  it.each([
    [
      "a new title alone keeps the version and adds no history",
      block({ version: 4, content: "a" }),
      "Renamed",
      "a",
      4,
      0,
    ],
    [
      "a changed text at version 4 stores 5",
      block({ version: 4, content: "a" }),
      "Rules",
      "b",
      5,
      1,
    ],
    [
      "an item without a version counts as 1",
      block({ version: undefined as unknown as number, content: "a" }),
      "Rules",
      "b",
      2,
      1,
    ],
    [
      "an emptied text is a change like any other",
      block({ content: "a" }),
      "Rules",
      "",
      6,
      1,
    ],
  ])("%s", (_what, item, title, content, version, entries) => {
    useDocStore.setState({ library: [item] });
    save(title, content);
    expect(stored()).toMatchObject({ title, content, version });
    expect(stored().history ?? []).toHaveLength(entries);
  });

  it("restoring version 2 at version 5 saves version 6 and keeps version 5 in the history", () => {
    const history = [
      { v: 4, title: "Rules", content: "v4 text", at: 4 },
      { v: 3, title: "Rules", content: "v3 text", at: 3 },
      { v: 2, title: "Rules", content: "v2 text", at: 2 },
    ];
    useDocStore.setState({ library: [block({ history })] });
    save("Rules", history[2].content);
    expect(stored()).toMatchObject({ version: 6, content: "v2 text" });
    expect(stored().history?.[0]).toMatchObject({ v: 5, content: "v5 text" });
  });
});

describe("the uses of a block", () => {
  it("lists outdated first, then by label, and a prompt holding it twice once, as outdated with the lower rev", () => {
    const tabs = [
      tab("zeta", [ref("r1", "5")]),
      tab("beta", [ref("r2", "5"), ref("r3", "3")]),
      tab("alpha", [ref("r4", "4", "5")]),
      tab("gamma", [ref("r5", "5")], { nodeId: "n1" }),
      tab("none", []),
    ];
    const nodes = [
      { id: "p", parentId: null, kind: "project" as const, name: "Proj" },
      {
        id: "n1",
        parentId: "p",
        kind: "prompt" as const,
        name: "",
        tabId: "gamma",
      },
    ];
    const uses = labelledUses(tabs, nodes, block());
    expect(uses.map((u) => [u.label, u.state, u.rev])).toEqual([
      ["beta", "outdated", "3"],
      ["alpha", "ignored", "4"],
      ["Proj / gamma", "current", "5"],
      ["zeta", "current", "5"],
    ]);
    expect(labelledUses(tabs, nodes, block({ kind: "template" }))).toEqual([]);
  });
});

describe("the block editor", () => {
  let root: Root;
  let host: HTMLDivElement;
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });
  function open(item: LibraryItem, onSave = (_t: string, _c: string) => {}) {
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() =>
      root.render(
        <BlockEditDialog item={item} onSave={onSave} onClose={() => {}} />,
      ),
    );
  }
  const typeInto = (sel: string, value: string) =>
    act(() => {
      enterText(
        host.querySelector<HTMLInputElement | HTMLTextAreaElement>(sel)!,
        value,
      );
    });
  const click = (sel: string) =>
    act(() => host.querySelector<HTMLElement>(sel)!.click());

  it("names the first three uses and the number of the others once the text changed", () => {
    useDocStore.setState({
      tabs: ["a", "b", "c", "d"].map((id) => tab(id, [ref(`r${id}`, "5")])),
    });
    open(block());
    expect(host.querySelector("[data-note=changed]")).toBeNull();
    typeInto("[data-field=text]", "changed");
    expect(host.querySelector("[data-note=changed]")?.textContent).toContain(
      "Affects: a, b, c +1 more",
    );
  });

  it("shows an empty history without the limit line, compares the newest entry with the saved text, and restores", () => {
    open(block());
    click(".hist .hist-toggle");
    expect(host.querySelector(".hist")?.textContent).toContain(
      "No earlier versions yet",
    );
    expect(host.querySelector(".hist")?.textContent).not.toContain(
      "versions are kept",
    );
    act(() => root.unmount());
    host.remove();
    const saves: string[][] = [];
    open(
      block({ history: [{ v: 4, title: "Rules", content: "v4 text", at: 0 }] }),
      (t, c) => saves.push([t, c]),
    );
    typeInto("[data-field=text]", "unsaved edit");
    click(".hist .hist-toggle");
    click("[data-entry='4'] > button");
    const diff = [...host.querySelectorAll(".hist-detail .diff-line")].map(
      (l) => l.textContent,
    );
    expect(diff).toEqual(["−v4 text", "+v5 text"]);
    click("[data-action=restore]");
    expect(
      host.querySelector<HTMLTextAreaElement>("[data-field=text]")?.value,
    ).toBe("v4 text");
    typeInto("[data-field=name]", "   ");
    click("[data-action=save]");
    expect(saves).toEqual([]);
    typeInto("[data-field=name]", " Rules 2 ");
    click("[data-action=save]");
    expect(saves).toEqual([["Rules 2", "v4 text"]]);
  });
});
