import { EditorState, type ChangeSpec } from "@codemirror/state";
import { describe, expect, it } from "vitest";
import { DocString } from "./docText";

const LONG = Array.from({ length: 300 }, (_, i) => `Line ${i} of the prompt.`).join("\n");

// Each row: a starting text and the edits made on it in turn, as one transaction each.
const cases: [string, string, ChangeSpec[][]][] = [
  ["typing at the start", "abc", [[{ from: 0, insert: "x" }], [{ from: 1, insert: "y" }]]],
  ["typing at the end", "abc", [[{ from: 3, insert: "x" }], [{ from: 4, insert: "y" }]]],
  ["a new line and a deleted one", "one\ntwo\nthree", [[{ from: 3, insert: "\n" }], [{ from: 4, to: 9 }]]],
  ["several ranges at once", "0123456789", [[{ from: 1, to: 2, insert: "ab" }, { from: 5, insert: "c" }, { from: 8, to: 10 }]]],
  ["everything replaced", "old text\nhere", [[{ from: 0, to: 13, insert: "new\ntext" }]]],
  ["down to nothing and back", "a\nb", [[{ from: 0, to: 3 }], [{ from: 0, insert: "c\nd" }]]],
  ["line breaks of other systems", "x", [[{ from: 1, insert: "\r\ny\rz" }]]],
  ["characters outside the basic plane", "😀€", [[{ from: 2, insert: "é😀" }], [{ from: 0, to: 2 }]]],
  ["the middle of a long text", LONG, [[{ from: 4000, insert: "typed" }], [{ from: 4002, to: 4004 }]]],
];

function seededEdits(seed: number, doc: string, count: number): ChangeSpec[][] {
  let s = seed;
  const next = (n: number) => {
    s = (s * 1103515245 + 12345) % 2147483648;
    return s % n;
  };
  let length = doc.length;
  const out: ChangeSpec[][] = [];
  for (let i = 0; i < count; i++) {
    const from = next(length + 1);
    const to = Math.min(length, from + next(4) * next(20));
    const insert = ["", "x", "\n", "ab\ncd", "😀"][next(5)];
    out.push([{ from, to, insert }]);
    length += insert.length - (to - from);
  }
  return out;
}

describe("the editor's text as one string", () => {
  it.each([...cases, ["a long run of edits", LONG, seededEdits(7, LONG, 400)] as const])(
    "follows the document edit by edit: %s",
    (_name, start, edits) => {
      let state = EditorState.create({ doc: start });
      const kept = new DocString();
      expect(kept.of(state.doc)).toBe(state.doc.toString());
      for (const changes of edits) {
        const before = state.doc;
        const tr = state.update({ changes });
        state = tr.state;
        expect(kept.of(state.doc, { doc: before, changes: tr.changes })).toBe(
          state.doc.toString(),
        );
      }
    },
  );

  it("reads a document that does not follow from the last one anew", () => {
    const kept = new DocString();
    const a = EditorState.create({ doc: "first" });
    kept.of(a.doc);
    const b = EditorState.create({ doc: "second, unrelated" });
    const tr = b.update({ changes: { from: 0, insert: "x" } });
    // The changes were made on a document this one never saw.
    expect(kept.of(tr.state.doc, { doc: b.doc, changes: tr.changes })).toBe(
      "xsecond, unrelated",
    );
  });
});
