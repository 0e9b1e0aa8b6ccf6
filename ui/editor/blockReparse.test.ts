import { ensureSyntaxTree, LanguageDescription } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { EditorState, type ChangeSpec } from "@codemirror/state";
import { Tree } from "@lezer/common";
import { beforeAll, describe, expect, it } from "vitest";
import { BlockReparser } from "./blockReparse";
import { markdownMode } from "./extensions";

// A section of every kind of block whose bounds an edit can move, and a document of many of them (the
// splice needs room on both sides).
const SECTION = [
  "## Heading",
  "A paragraph with *emphasis*, `code` and a [link][ref].",
  "Its second line.",
  "",
  "- a point",
  "- another",
  "",
  "  still the second point",
  "",
  "1. first",
  "2. second",
  "",
  "> quoted",
  "> text",
  "",
  "```js",
  "const x = 1;",
  "",
  "let y = `t`;",
  "```",
  "",
  "```",
  "plain fenced",
  "",
  "```",
  "",
  "    indented code",
  "",
  "    more of it",
  "",
  "| a | b |",
  "| - | - |",
  "| 1 | 2 |",
  "",
  "<div>",
  "html",
  "</div>",
  "",
  "<!-- a comment",
  "",
  "over a blank line -->",
  "",
  "[ref]: https://example.com",
  "",
  "Setext",
  "======",
  "",
  "Line of {{topic}} text ~sub~ ^sup^ :smile:.",
  "",
].join("\n");
const SECTIONS = 12;
const DOC = Array.from({ length: SECTIONS }, () => SECTION).join("\n");

/** The named nodes of a tree, with the languages mounted in it, as a list. */
function nodes(tree: Tree): string[] {
  const out: string[] = [];
  tree.iterate({ enter: (n) => void out.push(`${n.name} ${n.from}-${n.to}`) });
  return out;
}

/** Every node object of a tree (the balancing ones too). */
function objects(tree: Tree, out = new Set<Tree>()): Set<Tree> {
  out.add(tree);
  for (const c of tree.children) if (c instanceof Tree) objects(c, out);
  return out;
}

const extensions = [markdownMode()];
const full = (state: EditorState) => ensureSyntaxTree(state, state.doc.length, 1e9)!;
/** The tree a parse from nothing gives: the plain parser, without the splice. */
const fresh = (text: string) => (markdownMode().language.parser as BlockReparser).inner.parse(text);
/** A state of `doc` parsed to its end, as the editor's parse leaves it once idle. */
const parsed = (doc: string) => {
  const state = EditorState.create({ doc, extensions });
  full(state);
  return state;
};
/** Makes the edit and asserts that the new tree is the one a parse from nothing gives. */
const edited = (state: EditorState, changes: ChangeSpec, what: string) => {
  const next = state.update({ changes }).state;
  expect(nodes(full(next)), what).toEqual(nodes(fresh(next.doc.toString())));
  return next;
};

beforeAll(async () => {
  // Fenced code is parsed in its language once that is loaded; load it first, so both parses see it.
  await LanguageDescription.matchLanguageName(languages, "js")!.load();
});

/** Where `needle` next occurs in `text` from `from` on, plus `plus`. */
const next = (text: string, needle: string, from: number, plus = 0) => {
  const pos = text.indexOf(needle, from);
  if (pos < 0) throw new Error(`no ${JSON.stringify(needle)} after ${from}`);
  return pos + plus;
};
/** Numbers below `n`, the same for a seed on every run. */
const seeded = (seed: number) => {
  let s = seed;
  return (n: number) => {
    s = (s * 1103515245 + 12345) & 0x7fffffff;
    return s % n;
  };
};
// In the text's second half, as the text stands: room on both sides.
const mid = (text: string, needle: string, plus = 0) => next(text, needle, text.length >> 1, plus);

describe("a Markdown edit reparsed around it only", () => {
  // Each edit is made on the text the one before left, as typing does.
  const edits: [string, (t: string) => ChangeSpec][] = [
    ["a key at the end of the first line", (t) => ({ from: t.indexOf("\n"), insert: "x" })],
    ["a key in a middle paragraph", (t) => ({ from: mid(t, "Its second", 3), insert: "y" })],
    ["a key at the very end", (t) => ({ from: t.length, insert: "z" })],
    ["a line break and a point at the very end", (t) => ({ from: t.length, insert: "\n- end" })],
    ["a key at the very start", () => ({ from: 0, insert: "s" })],
    ["a heading mark at the very start", () => ({ from: 0, insert: "# " })],
    ["a line break splitting a paragraph", (t) => ({ from: mid(t, "Its second", 4), insert: "\n\n" })],
    ["the blank line after a paragraph taken out", (t) => ({ from: mid(t, "\n\n- a point"), to: mid(t, "\n\n- a point", 1) })],
    ["a paragraph turned into a point after a list", (t) => ({ from: mid(t, "1. first"), insert: "\n- " })],
    ["a list's point continued past a blank line", (t) => ({ from: mid(t, "- another", 9), insert: "\n\n  more" })],
    ["a blank line typed between two points", (t) => ({ from: mid(t, "1. first", 8), insert: "\n" })],
    // A list or indented code ended by blank lines goes on if the text after them is indented or marked.
    ["blank lines typed after a bullet list", (t) => ({ from: mid(t, "the second point", 16), insert: "\n\n" })],
    ["a line indented into its last point", (t) => ({ from: next(t, "1. first", mid(t, "the second point")), insert: "  " })],
    ["blank lines typed after an ordered list", (t) => ({ from: mid(t, "2. second", 9), insert: "\n\n" })],
    ["a point typed after them", (t) => ({ from: next(t, "> quoted", mid(t, "2. second")), insert: "3. " })],
    ["blank lines typed after indented code", (t) => ({ from: mid(t, "more of it", 10), insert: "\n\n" })],
    ["a line indented into it", (t) => ({ from: next(t, "| a | b |", mid(t, "more of it")), insert: "    " })],
    ["a fence opened that swallows the rest", (t) => ({ from: mid(t, "## Heading"), insert: "```\n" })],
    ["a key typed in the swallowed text", (t) => ({ from: mid(t, "> quoted", 1), insert: "k" })],
    ["the fence taken out again", (t) => ({ from: next(t, "```\n## Heading", 0), to: next(t, "```\n## Heading", 0, 4) })],
    ["a tilde fence opened and closed further on", (t) => [
      { from: mid(t, "> quoted"), insert: "~~~\n" },
      { from: next(t, "| a | b |", mid(t, "> quoted")), insert: "~~~\n" },
    ]],
    ["a fence without a language closed early", (t) => ({ from: mid(t, "plain fenced", 12), insert: "\n```" })],
    ["a key inside fenced code with a language", (t) => ({ from: mid(t, "const x", 3), insert: "w" })],
    ["a key inside fenced code without one", (t) => ({ from: mid(t, "plain fenced", 2), insert: "w" })],
    ["an HTML comment opened", (t) => ({ from: mid(t, "1. first"), insert: "<!--\n" })],
    ["and closed further on", (t) => ({ from: mid(t, "Setext"), insert: "-->\n" })],
    ["an HTML block's closing tag taken out", (t) => ({ from: mid(t, "</div>"), to: mid(t, "</div>", 6) })],
    ["a comment's end taken out", (t) => ({ from: mid(t, "blank line -->", 10), to: mid(t, "blank line -->", 14) })],
    ["a line turned into a setext underline", (t) => ({ from: mid(t, "\n\n- a point", 1), insert: "---\n" })],
    ["a setext underline taken out", (t) => ({ from: mid(t, "======"), to: mid(t, "======", 7) })],
    ["text indented into code after a code block", (t) => ({ from: mid(t, "| a | b |"), insert: "    " })],
    ["a key in indented code", (t) => ({ from: mid(t, "more of it", 2), insert: "i" })],
    ["a heading typed after a paragraph's line", (t) => ({ from: mid(t, "Its second", 17), insert: "# h\n" })],
    ["a quote's marker taken off", (t) => ({ from: mid(t, "> text"), to: mid(t, "> text", 2) })],
    ["a quote continued lazily", (t) => ({ from: mid(t, "> quoted", 8), insert: "\nlazy" })],
    ["a table's delimiter row typed under a paragraph", (t) => ({ from: mid(t, "Line of {{topic}}"), insert: "| x |\n| - |\n" })],
    ["a table's delimiter row broken", (t) => ({ from: mid(t, "| - | - |", 2), insert: "x" })],
    ["a link reference definition typed at a paragraph's start", (t) => ({ from: mid(t, "A paragraph"), insert: "[x]: /u\n" })],
    ["a link reference definition's colon taken out", (t) => ({ from: mid(t, "[ref]:", 5), to: mid(t, "[ref]:", 6) })],
    ["a delete from a paragraph into a list", (t) => ({ from: mid(t, "Its second", 4), to: next(t, "2. second", mid(t, "Its second"), 3) })],
    ["a delete from fenced code into a table", (t) => ({ from: mid(t, "const x", 2), to: next(t, "| 1 | 2 |", mid(t, "const x"), 2) })],
    ["several sections deleted", (t) => ({ from: next(t, "- a point", 500), to: next(t, "- a point", 2500) })],
    ["a paste of many lines in the middle", (t) => ({ from: mid(t, "> quoted"), insert: `${SECTION}\n${SECTION}` })],
    ["a paste of many lines into a paragraph", (t) => ({ from: mid(t, "A paragraph", 5), insert: SECTION })],
    ["two places at once", (t) => [{ from: 3, insert: "a" }, { from: t.length - 3, insert: "b" }]],
    ["the last lines deleted", (t) => ({ from: t.length - 200, to: t.length })],
    ["the first lines deleted", () => ({ from: 0, to: 300 })],
    ["everything replaced", (t) => ({ from: 0, to: t.length, insert: SECTION })],
  ];

  it("gives the tree a parse from nothing gives, after each edit of the table", () => {
    let state = parsed(DOC);
    for (const [what, edit] of edits) state = edited(state, edit(state.doc.toString()), what);
  });

  it("gives the same tree after seeded random edits: keys, marks, deletes and pastes", () => {
    const keys = "ab #->`|*:[]!\n ";
    const marks = ["\n", "\n\n", "- ", "1. ", "> ", "```", "~~~", "    ", "#", "|", "<div>", "<!--", "-->", "===", "[r]: /u"];
    const lines = SECTION.split("\n");
    for (const seed of [7, 1234, 99991]) {
      const rand = seeded(seed);
      let state = parsed(DOC);
      let caret = rand(DOC.length);
      for (let i = 0; i < 250; i++) {
        const len = state.doc.length;
        // Mostly typing on from the caret, now and then somewhere else.
        if (rand(4) === 0) caret = rand(len + 1);
        caret = Math.min(caret, len);
        const kind = rand(10);
        let change: { from: number; to?: number; insert?: string };
        if (kind < 4) change = { from: caret, insert: keys[rand(keys.length)] };
        else if (kind < 6) change = { from: caret, insert: marks[rand(marks.length)] };
        else if (kind < 7) change = { from: caret, to: Math.min(len, caret + rand(12)) };
        else if (kind < 8) change = { from: caret, to: Math.min(len, caret + rand(400)) };
        else if (kind < 9) change = { from: Math.max(0, caret - 1), to: caret };
        else {
          const first = rand(lines.length);
          change = { from: caret, insert: lines.slice(first, first + 1 + rand(15)).join("\n") };
        }
        state = edited(state, change, `seed ${seed}, edit ${i}: ${JSON.stringify(change)}`);
        caret = change.from + (change.insert?.length ?? 0);
      }
    }
  });

  it("gives the same tree where the reparse would be long: a long list typed into, a long text's end", () => {
    const list = Array.from({ length: 3000 }, (_, i) => `- item ${i}`).join("\n");
    for (const [text, pos] of [
      [`${DOC}\n${list}\n\n${DOC}`, DOC.length + 1 + (list.length >> 1)],
      [Array.from({ length: 20 }, () => DOC).join("\n"), 20 * DOC.length - 40],
    ] as const) {
      // Opened, the text is parsed only in part; the rest comes in the course of the edits.
      let state = EditorState.create({ doc: text, extensions });
      for (let i = 0; i < 3; i++) state = edited(state, { from: pos + i, insert: "q" }, `key ${i}`);
    }
  });

  it("keeps the old tree's parts away from a key whole, at the top, in the middle and at the end", () => {
    // The parser's own reuse rebuilds every balancing node; the splice keeps those it does not cross.
    for (const doc of [DOC, TIGHT_DOC]) {
      for (const pos of [doc.indexOf("\n"), mid(doc, "Its second", 5), doc.length]) {
        const before = parsed(doc);
        const old = objects(full(before));
        const after = full(before.update({ changes: { from: pos, insert: "k" } }).state);
        const kept = [...objects(after)].filter((t) => old.has(t) && t.type.isAnonymous);
        expect(kept.length, `a key at ${pos} of ${doc === DOC ? "the text" : "the text without blank lines"}`)
          .toBeGreaterThan(0);
      }
    }
  });
});

// Without a blank line anywhere, the places to reparse from are the headings and rules.
const TIGHT = [
  "## Heading",
  "A paragraph about {{topic}} with *emphasis*.",
  "Its second line on {{topic}}.",
  "- a point on {{topic}}",
  "- another",
  "  lazy {{topic}}",
  "> quoted {{topic}}",
  "Setext {{topic}}",
  "===",
  "After it, {{topic}}.",
  "***",
  "Closing line on {{topic}}.",
].join("\n");
const TIGHT_DOC = Array.from({ length: SECTIONS * 4 }, () => TIGHT).join("\n");

describe("a Markdown edit in a text without blank lines", () => {
  const edits: [string, (t: string) => ChangeSpec][] = [
    ["a key at the very end", (t) => ({ from: t.length, insert: "z" })],
    ["a key in a middle paragraph", (t) => ({ from: mid(t, "Its second", 3), insert: "y" })],
    ["a key right after a heading's line", (t) => ({ from: mid(t, "A paragraph"), insert: "w" })],
    ["a heading's marks taken out", (t) => ({ from: mid(t, "## Heading"), to: mid(t, "## Heading", 3) })],
    ["and typed again", (t) => ({ from: mid(t, "Heading\nA paragraph"), insert: "## " })],
    ["a line turned into a setext underline", (t) => ({ from: mid(t, "Its second"), insert: "---\n" })],
    ["a setext underline taken out", (t) => ({ from: mid(t, "===\n"), to: mid(t, "===\n", 4) })],
    ["a rule turned into a point", (t) => ({ from: mid(t, "***"), to: mid(t, "***", 3), insert: "* x" })],
    ["a line break after a heading taken out", (t) => ({ from: mid(t, "## Heading", 10), to: mid(t, "## Heading", 11) })],
    ["a fence opened that swallows the rest", (t) => ({ from: mid(t, "> quoted"), insert: "```\n" })],
    ["a key in the swallowed text", (t) => ({ from: mid(t, "Closing line", 2), insert: "k" })],
    ["a blank line typed", (t) => ({ from: mid(t, "- another"), insert: "\n" })],
    ["the last lines deleted", (t) => ({ from: t.length - 100, to: t.length })],
  ];

  it("gives the tree a parse from nothing gives, after each edit of the table", () => {
    let state = parsed(TIGHT_DOC);
    for (const [what, edit] of edits) state = edited(state, edit(state.doc.toString()), what);
  });

  it("gives the same tree after seeded random keys and heading marks", () => {
    const keys = ["a", " ", "\n", "#", "# ", "=", "-", "*", "> ", "```", "{{x}}"];
    for (const seed of [3, 4242]) {
      const rand = seeded(seed);
      let state = parsed(TIGHT_DOC);
      let caret = rand(TIGHT_DOC.length);
      for (let i = 0; i < 200; i++) {
        if (rand(4) === 0) caret = rand(state.doc.length + 1);
        caret = Math.min(caret, state.doc.length);
        const change: { from: number; to?: number; insert?: string } =
          rand(6) === 0
            ? { from: Math.max(0, caret - 1 - rand(20)), to: caret }
            : { from: caret, insert: keys[rand(keys.length)] };
        state = edited(state, change, `seed ${seed}, edit ${i}: ${JSON.stringify(change)}`);
        caret = change.from + (change.insert?.length ?? 0);
      }
    }
  });
});
