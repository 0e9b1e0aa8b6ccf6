import { history, redo, undo } from "@codemirror/commands";
import { EditorState } from "@codemirror/state";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Anchor, AnchorRef } from "../documents/model";
import { useDocStore } from "../documents/store";
import {
  answerDialogs,
  mountEditor,
  seedStore,
  TAB,
  unmountEditors,
} from "../testing/editorHarness";
import {
  anchorCore,
  anchorField,
  anchorsOf,
  dropAnchor,
  ignoreReference,
  insertReference,
  linkRange,
  removeAnchorWithText,
  repairAnchors,
  resetAnchors,
  unlinkAnchor,
  updateReference,
} from "./anchors";
import { eventually } from "../testing/eventually";

const ref = (base: string, extra: Partial<AnchorRef> = {}): AnchorRef => ({
  kind: "block",
  srcId: "b1",
  title: "Sig",
  rev: "1",
  base,
  ...extra,
});

const span = (a: Anchor | undefined) => (a ? [a.from, a.to] : null);

beforeEach(() =>
  seedStore(
    [{}],
    [
      {
        id: "b1",
        kind: "snippet",
        title: "Sig",
        content: "BLOCK TEXT",
        version: 1,
      },
    ],
  ),
);
afterEach(unmountEditors);

describe("the guard", () => {
  // "intro\n" then the reference on its own line, then "\noutro".
  const doc = "intro\nBLOCK TEXT\noutro";
  const locked: Anchor = { id: "r", from: 6, to: 16, ref: ref("BLOCK TEXT") };
  const image: Anchor = { id: "i", from: 0, to: 5 };
  const state = () =>
    EditorState.create({
      doc,
      extensions: [history(), anchorCore(TAB, [locked, image])],
    });

  it.each<
    [
      string,
      { from: number; to?: number; insert?: string },
      string | undefined,
      boolean,
      number[] | null,
    ]
  >([
    ["a letter inside", { from: 8, insert: "x" }, "input.type", false, [6, 16]],
    [
      "a deletion of part of it",
      { from: 7, to: 9 },
      "delete.backward",
      false,
      [6, 16],
    ],
    [
      "a paste over its end and beyond",
      { from: 12, to: 20, insert: "y" },
      "input.paste",
      false,
      [6, 16],
    ],
    [
      "the whole reference deleted",
      { from: 6, to: 16 },
      "delete.forward",
      true,
      null,
    ],
    [
      "the reference with text around it replaced",
      { from: 4, to: 18, insert: "x" },
      "input.type",
      true,
      null,
    ],
    [
      "a letter at the start of its own line",
      { from: 6, insert: "x" },
      "input.type",
      false,
      [6, 16],
    ],
    [
      "a line break at its start",
      { from: 6, insert: "\n" },
      "input.type",
      true,
      [7, 17],
    ],
    [
      "a letter at its end",
      { from: 16, insert: "x" },
      "input.type",
      false,
      [6, 16],
    ],
    [
      "a line break at its end",
      { from: 16, insert: "\n" },
      "input.type",
      true,
      [6, 16],
    ],
    [
      "typing inside image text",
      { from: 2, insert: "x" },
      "input.type",
      true,
      [7, 17],
    ],
    [
      "a text moved into it",
      { from: 9, insert: "zz" },
      "move.drop",
      false,
      [6, 16],
    ],
    [
      "undo's own change inside it",
      { from: 8, insert: "x" },
      "undo",
      true,
      [6, 17],
    ],
    [
      "a change by the program inside it",
      { from: 8, insert: "x" },
      undefined,
      false,
      [6, 16],
    ],
  ])("%s: allowed %s", (_, change, userEvent, allowed, after) => {
    const tr = state().update({ changes: change, userEvent });
    const field = tr.state.field(anchorField);
    expect(tr.state.doc.toString() !== doc).toBe(allowed);
    expect(span(field.anchors.find((a) => a.id === "r"))).toEqual(after);
    expect(field.flashed).toBe(allowed ? null : "r");
    if (!allowed) expect(field.hovered).toBe("r");
  });

  it("lets the store replace the whole text together with its anchors", () => {
    const tr = state().update({
      changes: { from: 0, to: doc.length, insert: "new text" },
      effects: resetAnchors.of([]),
    });
    expect([tr.state.doc.toString(), anchorsOf(tr.state)]).toEqual([
      "new text",
      [],
    ]);
  });

  it("leaves nothing of a refused keystroke to undo", () => {
    const view = mountEditor(doc, [locked]);
    view.dispatch({
      changes: { from: 8, insert: "x" },
      userEvent: "input.type",
    });
    expect(undo(view)).toBe(false);
    expect(view.state.doc.toString()).toBe(doc);
  });
});

describe("the anchor list", () => {
  it.each<[string, Anchor, string | number[] | null]>([
    [
      "a range beyond the text is cut at its end",
      { id: "a", from: 3, to: 99 },
      [3, 8],
    ],
    [
      "a reference longer than its base is cut to it",
      { id: "a", from: 0, to: 8, ref: ref("abc") },
      [0, 3],
    ],
    ["an empty range is dropped", { id: "a", from: 4, to: 4 }, null],
    ["a blank range is dropped", { id: "a", from: 3, to: 4 }, null],
    ["a negative start is dropped", { id: "a", from: -1, to: 2 }, null],
  ])("on building: %s", (_, stored, want) => {
    const [got] = repairAnchors(
      [stored],
      EditorState.create({ doc: "abc defg" }).doc,
    );
    expect(span(got)).toEqual(want);
  });

  it.each<
    [
      string,
      string,
      Anchor[],
      { from: number; to?: number; insert?: string },
      (number[] | null)[],
    ]
  >([
    [
      "typing at either edge stays outside",
      "ab CD ef",
      [{ id: "a", from: 3, to: 5 }],
      { from: 3, insert: "x" },
      [[4, 6]],
    ],
    [
      "typing at the end stays outside",
      "ab CD ef",
      [{ id: "a", from: 3, to: 5 }],
      { from: 5, insert: "x" },
      [[3, 5]],
    ],
    [
      "a replacement from its start begins it anew",
      "ab CD ef",
      [{ id: "a", from: 3, to: 5 }],
      { from: 3, to: 4, insert: "XY" },
      [[3, 6]],
    ],
    [
      "an anchor emptied to white space goes",
      "ab CD ef",
      [{ id: "a", from: 3, to: 5 }],
      { from: 3, to: 5, insert: " " },
      [null],
    ],
    [
      "an anchor behind a change shifts",
      "ab CD ef",
      [{ id: "a", from: 3, to: 5 }],
      { from: 0, to: 2 },
      [[1, 3]],
    ],
  ])("%s", (_, doc, anchors, change, want) => {
    const s = EditorState.create({ doc, extensions: anchorCore(TAB, anchors) });
    const after = anchorsOf(s.update({ changes: change }).state);
    expect(anchors.map((a) => span(after.find((x) => x.id === a.id)))).toEqual(
      want,
    );
  });

  it.each<[string, string, string, number[], number]>([
    ["inside a line", "BLOCK", "a\nBLOCK\nb", [2, 7], 8],
    ["ending in a line break", "BLOCK\n", "a\nBLOCK\nb", [2, 8], 8],
  ])(
    "inserts a block %s on lines of its own",
    (_, text, doc, range, cursor) => {
      const view = mountEditor("ab", [], { cursor: 1 });
      insertReference(
        view,
        { kind: "block", srcId: "b1", title: "Sig", rev: "1" },
        text,
      );
      expect(view.state.doc.toString()).toBe(doc);
      const [a] = anchorsOf(view.state);
      expect([a.from, a.to, a.ref?.base]).toEqual([...range, text]);
      expect(view.state.selection.main.head).toBe(cursor);
      expect(useDocStore.getState().tabs[0].anchors).toEqual([a]);
      undo(view);
      expect([view.state.doc.toString(), anchorsOf(view.state)]).toEqual([
        "ab",
        [],
      ]);
    },
  );

  // A caret inside the locked "BLOCK TEXT": a second block must not split it.
  it.each<[string, { anchor: number; head?: number }, string, number[] | null]>([
    ["a caret inside it goes after it", { anchor: 9 }, "intro\nBLOCK TEXT\nOTHER\noutro", [17, 22]],
    ["a caret at its start goes before it", { anchor: 6 }, "intro\nOTHER\nBLOCK TEXT\noutro", [6, 11]],
    ["a selection cutting into it is refused", { anchor: 2, head: 9 }, "intro\nBLOCK TEXT\noutro", null],
  ])("an insert beside a reference: %s", (_, selection, doc, added) => {
    const locked: Anchor = { id: "r", from: 6, to: 16, ref: ref("BLOCK TEXT") };
    const view = mountEditor("intro\nBLOCK TEXT\noutro", [locked]);
    view.dispatch({ selection });
    insertReference(
      view,
      { kind: "block", srcId: "b2", title: "Other", rev: "1" },
      "OTHER",
    );
    expect(view.state.doc.toString()).toBe(doc);
    const list = anchorsOf(view.state);
    const lockedNow = list.find((a) => a.id === "r")!;
    expect(view.state.sliceDoc(lockedNow.from, lockedNow.to)).toBe("BLOCK TEXT");
    expect(span(list.find((a) => a.id !== "r"))).toEqual(added);
    expect(view.state.field(anchorField).flashed).toBe(added ? null : "r");
  });

  it("links existing text on lines of its own, and refuses text that holds an anchor", () => {
    const view = mountEditor("say hello there", [{ id: "x", from: 0, to: 3 }]);
    expect(
      linkRange(view, 2, 6, {
        kind: "block",
        srcId: "b1",
        title: "Sig",
        rev: "1",
      }),
    ).toBe(false);
    expect(
      linkRange(view, 4, 9, {
        kind: "block",
        srcId: "b1",
        title: "Sig",
        rev: "1",
      }),
    ).toBe(true);
    expect(view.state.doc.toString()).toBe("say \nhello\n there");
    const linked = anchorsOf(view.state).find((a) => a.id !== "x")!;
    expect([linked.from, linked.to, linked.ref?.base]).toEqual([
      5,
      10,
      "hello",
    ]);
  });
});

describe("operations on a reference", () => {
  const doc = "top\nOLD TEXT\nend";
  const old: Anchor = { id: "r", from: 4, to: 12, ref: ref("OLD TEXT") };

  it.each<[string, string, string[], string, boolean]>([
    ["unchanged here: no question", doc, [], "top\nBLOCK TEXT\nend", false],
    [
      "changed here, confirmed",
      "top\nold text\nend",
      ["Yes"],
      "top\nBLOCK TEXT\nend",
      true,
    ],
    [
      "changed here, declined",
      "top\nold text\nend",
      ["No"],
      "top\nold text\nend",
      true,
    ],
    [
      "changed here, the dialog failing",
      "top\nold text\nend",
      [new Error("no dialog") as never],
      "top\nold text\nend",
      true,
    ],
  ])("update, %s", async (_, text, answers, want, asked) => {
    const { asked: log } = answerDialogs(answers);
    const view = mountEditor(text, [{ ...old, to: text.indexOf("\nend") }]);
    ignoreReference(view, "r");
    await updateReference(view, "r");
    expect(view.state.doc.toString()).toBe(want);
    expect(log.length > 0).toBe(asked);
    const a = anchorsOf(view.state)[0];
    if (want.includes("BLOCK")) {
      expect(a.ref).toEqual(ref("BLOCK TEXT"));
      expect(view.state.sliceDoc(a.from, a.to)).toBe("BLOCK TEXT");
    }
  });

  it("update to a source that became blank deletes the text and the reference", async () => {
    useDocStore.setState({
      library: [
        { id: "b1", kind: "snippet", title: "Sig", content: "  ", version: 2 },
      ],
    });
    const view = mountEditor(doc, [old]);
    await updateReference(view, "r");
    expect(view.state.doc.toString()).toBe("top\n  \nend");
    expect(anchorsOf(view.state)).toEqual([]);
  });

  it("ignore hides the current revision only", () => {
    const view = mountEditor(doc, [old]);
    useDocStore.setState({
      library: [
        { id: "b1", kind: "snippet", title: "Sig", content: "X", version: 4 },
      ],
    });
    ignoreReference(view, "r");
    expect(anchorsOf(view.state)[0].ref?.ignored).toBe("4");
  });

  // Each removal, undone and redone, with the text, the reference and the picture it had.
  const PIC = "data:image/png;base64,AAAA";
  it.each<
    [
      string,
      (v: ReturnType<typeof mountEditor>) => void,
      Anchor,
      string,
      boolean,
    ]
  >([
    ["Remove", (v) => removeAnchorWithText(v, "r"), old, "top\n\nend", false],
    ["Unlink", (v) => unlinkAnchor(v, "r"), old, doc, false],
    [
      "Remove image",
      (v) => dropAnchor(v, "r"),
      { id: "r", from: 4, to: 12 },
      doc,
      true,
    ],
    [
      "Remove text and image",
      (v) => removeAnchorWithText(v, "r"),
      { id: "r", from: 4, to: 12 },
      "top\n\nend",
      true,
    ],
  ])(
    "%s, then undo and redo",
    async (_, remove, anchor, removedText, picture) => {
      useDocStore.setState({ images: picture ? { [TAB]: { r: PIC } } : {} });
      const view = mountEditor(doc, [anchor]);
      const stored = () => [
        view.state.doc.toString(),
        anchorsOf(view.state).map((a) => a.id),
        useDocStore.getState().images[TAB]?.r ?? null,
      ];
      const before = stored();
      remove(view);
      const removed = [removedText, [], null];
      expect(stored()).toEqual(removed);
      undo(view);
      expect(stored()).toEqual(before);
      expect(anchorsOf(view.state)[0]).toEqual(anchor);
      if (picture) {
        await eventually(() =>
          expect(view.dom.querySelector(".img-block img")).not.toBeNull(),
        );
      }
      redo(view);
      expect(stored()).toEqual(removed);
    },
  );

  it("unlink of an anchor with a picture keeps it as an image anchor", () => {
    useDocStore.setState({ images: { [TAB]: { r: PIC } } });
    const view = mountEditor(doc, [old]);
    unlinkAnchor(view, "r");
    expect(anchorsOf(view.state)).toEqual([{ id: "r", from: 4, to: 12 }]);
    expect(useDocStore.getState().images[TAB].r).toBe(PIC);
  });
});
