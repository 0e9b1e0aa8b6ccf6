import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Anchor, AnchorRef, Tab } from "../documents/model";
import { useDocStore } from "../documents/store";
import {
  answerDialogs,
  mountEditor,
  seedStore,
  unmountEditors,
} from "../testing/editorHarness";
import { anchorsOf } from "./anchors";
import {
  applyToBlockReferences,
  blockUsage,
  insertTabReference,
  liveEditorView,
  referencedBlockIds,
  repointTabReferences,
  tabsUsingBlock,
} from "./references";
import {
  displayStatus,
  refStatus,
  resolveSource,
  tabRevision,
} from "./sources";

const blockRef = (rev: string, extra: Partial<AnchorRef> = {}): AnchorRef => ({
  kind: "block",
  srcId: "b1",
  title: "Sig",
  rev,
  base: "SIG",
  ...extra,
});
const anchor = (
  id: string,
  from: number,
  to: number,
  ref?: AnchorRef,
): Anchor => ({ id, from, to, ...(ref ? { ref } : {}) });
const tab = (id: string, anchors: Anchor[], extra: Partial<Tab> = {}): Tab => ({
  id,
  title: id.toUpperCase(),
  content: "SIG\n",
  vars: {},
  anchors,
  ...extra,
});

afterEach(unmountEditors);

describe("revisions and statuses", () => {
  it("tabRevision hashes the UTF-16 code units and counts them", () => {
    expect(tabRevision("")).toBe("811c9dc5:0");
    expect(tabRevision("abc")).toBe("1a47e90b:3");
    expect(tabRevision("😀")).toMatch(/^[0-9a-f]+:2$/);
    expect(tabRevision("ä😀")).not.toBe(tabRevision("a😀"));
  });

  const sources = {
    library: [
      {
        id: "b1",
        kind: "snippet" as const,
        title: "Sig now",
        content: "SIG 3",
        version: 3,
      },
    ],
    tabs: [tab("src", [], { content: "abc", path: "/p/src.vldoc" })],
  };
  it.each<[string, AnchorRef, string, string]>([
    ["a block at its version", blockRef("3"), "current", "ok"],
    ["a block behind it", blockRef("2"), "outdated", "outdated"],
    [
      "a block whose version is ignored",
      blockRef("2", { ignored: "3" }),
      "ignored",
      "ok",
    ],
    [
      "a block ignored at an older version",
      blockRef("1", { ignored: "2" }),
      "outdated",
      "outdated",
    ],
    ["a missing block", blockRef("3", { srcId: "gone" }), "-", "missing"],
    [
      "a tab found by id",
      { kind: "tab", srcId: "src", title: "S", rev: "1a47e90b:3", base: "abc" },
      "current",
      "ok",
    ],
    [
      "a tab found by its path",
      {
        kind: "tab",
        srcId: "old",
        srcPath: "/p/src.vldoc",
        title: "S",
        rev: "0:0",
        base: "",
      },
      "outdated",
      "outdated",
    ],
    [
      "a tab that is gone",
      { kind: "tab", srcId: "old", title: "S", rev: "0:0", base: "" },
      "-",
      "missing",
    ],
  ])("%s", (_, ref, status, shown) => {
    const src = resolveSource(ref, sources);
    expect(src ? refStatus(ref, src.rev) : "-").toBe(status);
    expect(displayStatus(ref, sources)).toBe(shown);
  });
});

describe("who uses a block", () => {
  const tabs = [
    tab("current", [anchor("a", 0, 3, blockRef("3"))]),
    tab("other", [anchor("b", 0, 3, blockRef("1", { srcId: "b2" }))]),
    tab("mixed", [
      anchor("c", 0, 3, blockRef("3")),
      anchor("d", 0, 3, blockRef("2", { ignored: "3" })),
    ]),
    tab(
      "old",
      [anchor("e", 0, 3, blockRef("10")), anchor("f", 0, 3, blockRef("2"))],
      { nodeId: "n1" },
    ),
    tab("image", [anchor("g", 0, 3)]),
  ];

  it("lists the prompts worst first, keeping store order within a state, with their lowest revision", () => {
    expect(blockUsage(tabs, "b1", 3)).toEqual([
      { id: "old", title: "OLD", nodeId: "n1", rev: "2", state: "outdated" },
      { id: "mixed", title: "MIXED", rev: "2", state: "ignored" },
      { id: "current", title: "CURRENT", rev: "3", state: "current" },
    ]);
    expect(tabsUsingBlock(tabs, "b2").map((t) => t.id)).toEqual(["other"]);
    expect([...referencedBlockIds(tabs)].sort()).toEqual(["b1", "b2"]);
  });
});

describe("changes to a prompt by tab id", () => {
  beforeEach(() => {
    seedStore(
      [
        {
          content: "x\nSIG\ny",
          anchors: [
            anchor("r", 2, 5, blockRef("1")),
            anchor("s", 6, 7, blockRef("1", { srcId: "b9" })),
          ],
        },
        { content: "z" },
      ],
      [
        {
          id: "b1",
          kind: "snippet",
          title: "Sig 2",
          content: "NEW SIG",
          version: 2,
        },
      ],
    );
  });
  const stored = () => useDocStore.getState().tabs[0];

  it.each([
    [
      "update off screen",
      "update" as const,
      false,
      "x\nNEW SIG\ny",
      blockRef("2", { title: "Sig 2", base: "NEW SIG" }),
    ],
    [
      "ignore off screen",
      "ignore" as const,
      false,
      "x\nSIG\ny",
      blockRef("1", { ignored: "2" }),
    ],
    [
      "update on screen",
      "update" as const,
      true,
      "x\nNEW SIG\ny",
      blockRef("2", { title: "Sig 2", base: "NEW SIG" }),
    ],
  ])("%s", async (_, action, onScreen, content, ref) => {
    if (onScreen) mountEditor(stored().content, stored().anchors);
    expect(liveEditorView("t1") !== null).toBe(onScreen);
    await applyToBlockReferences("t1", "b1", action);
    expect(stored().content).toBe(content);
    const r = stored().anchors.find((a) => a.id === "r")!;
    expect(r.ref).toEqual(ref);
    expect(content.slice(r.from, r.to)).toBe(ref.base);
    expect(stored().anchors.find((a) => a.id === "s")?.ref?.rev).toBe("1");
  });

  it("asks before updating a locally changed reference off screen, and a no keeps it", async () => {
    useDocStore.setState({ tabs: [{ ...stored(), content: "x\nSIX\ny" }] });
    const { asked } = answerDialogs(["No"]);
    await applyToBlockReferences("t1", "b1", "update");
    expect(asked).toHaveLength(1);
    expect(stored().content).toBe("x\nSIX\ny");
  });

  it("repoints tab references on screen and off", () => {
    const tabRef = (srcId: string, srcPath?: string): AnchorRef => ({
      kind: "tab",
      srcId,
      ...(srcPath ? { srcPath } : {}),
      title: "T",
      rev: "r",
      base: "SIG",
    });
    useDocStore.setState({
      tabs: [
        {
          ...stored(),
          anchors: [anchor("r", 2, 5, tabRef("old", "/a.vldoc"))],
        },
        useDocStore.getState().tabs[1],
      ],
    });
    repointTabReferences("t1", "old", "t2", "/b.vldoc");
    expect(stored().anchors[0].ref).toEqual(tabRef("t2", "/b.vldoc"));
    const view = mountEditor(stored().content, stored().anchors);
    repointTabReferences("t1", "t2", "t3");
    expect(anchorsOf(view.state)[0].ref).toEqual(tabRef("t3"));
  });

  it("inserts another tab from the bar after the reference the caret stands in", () => {
    const view = mountEditor(stored().content, stored().anchors, { cursor: 3 });
    insertTabReference(view, "t2");
    expect(view.state.doc.toString()).toBe("x\nSIG\nz\ny");
    expect(
      anchorsOf(view.state).map((a) => view.state.sliceDoc(a.from, a.to)),
    ).toEqual(["SIG", "y", "z"]);
  });
});
