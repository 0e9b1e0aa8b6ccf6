import { EditorSelection, EditorState } from "@codemirror/state";
import { describe, expect, it } from "vitest";
import { fenceLines } from "./fences";
import { activeFormatsIn } from "./format";
import { activeFormats } from "./markdownFormat";

/** The fence lines read from the whole text, as the field must keep them. */
function fresh(text: string): number[] {
  const out: number[] = [];
  let at = 0;
  for (const line of text.split("\n")) {
    if (line.startsWith("```")) out.push(at);
    at += line.length + 1;
  }
  return out;
}

const fieldOf = (state: EditorState) => [...state.field(fenceLines)];

describe("the fence lines, kept edit by edit", () => {
  const start = "a\n```js\ncode\n```\nb\n```\nopen";
  it.each<[string, { from: number; to?: number; insert?: string }[]]>([
    ["text typed inside a block", [{ from: 9, insert: "x" }]],
    ["text typed before a fence on its line", [{ from: 2, insert: "x" }]],
    ["a line break before a fence", [{ from: 2, insert: "\n" }]],
    ["a fence's line joined to the one above", [{ from: 1, to: 2 }]],
    ["a fence typed on a new line", [{ from: 19, insert: "\n```" }]],
    ["a backtick taken off a fence", [{ from: 13, to: 14 }]],
    ["everything replaced", [{ from: 0, to: start.length, insert: "```\n```" }]],
    ["two changes on one fence's line", [{ from: 5, insert: "x" }, { from: 7, insert: "y" }]],
    ["a paste of lines with fences", [{ from: 0, insert: "```\nx\n```\n" }]],
    [
      "several changes at once",
      [
        { from: 0, insert: "```\n" },
        { from: 13, to: 17 },
        { from: start.length, insert: "\n```" },
      ],
    ],
  ])("%s", (_what, changes) => {
    const state = EditorState.create({ doc: start, extensions: fenceLines });
    expect(fieldOf(state)).toEqual(fresh(start));
    const next = state.update({ changes }).state;
    expect(fieldOf(next)).toEqual(fresh(next.doc.toString()));
  });

  it("stays equal to a fresh count through many random edits", () => {
    // A fixed sequence, so a failure can be replayed.
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2 ** 31;
      return seed % n;
    };
    const pieces = ["```", "\n", "x", "`", "\n```\n", "``", " "];
    let state = EditorState.create({
      doc: "```\nx\n```\n",
      extensions: fenceLines,
    });
    for (let step = 0; step < 2000; step++) {
      const len = state.doc.length;
      const from = random(len + 1);
      const to = Math.min(len, from + (random(3) === 0 ? random(6) : 0));
      const insert = random(4) === 0 ? "" : pieces[random(pieces.length)];
      state = state.update({ changes: { from, to, insert } }).state;
      expect(fieldOf(state)).toEqual(fresh(state.doc.toString()));
    }
  });
});

describe("the toolbar's formats read from the line and the kept fences", () => {
  const texts = [
    "```\na **b** c\n```\n- x *y*\n```js\nopen\n",
    "## Head\n> quote\n1. one\nsay ```\n````\nin *it*",
    "",
  ];
  it.each(texts)("agree with the whole text's reading at every cursor: %j", (text) => {
    for (const withField of [true, false]) {
      for (let at = 0; at <= text.length; at++) {
        for (const head of [at, Math.min(text.length, at + 3)]) {
          const state = EditorState.create({
            doc: text,
            selection: EditorSelection.single(at, head),
            extensions: withField ? fenceLines : [],
          });
          expect([...activeFormatsIn(state)].sort()).toEqual(
            [...activeFormats(text, at, head)].sort(),
          );
        }
      }
    }
  });
});
