import { ensureSyntaxTree, LanguageDescription } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { EditorState, type ChangeSpec } from "@codemirror/state";
import { Tree } from "@lezer/common";
import { beforeAll, describe, expect, it } from "vitest";
import { BlockReparser } from "./blockReparse";
import { markdownMode } from "./extensions";

// A section of most kinds of block, and a document of many of them (the splice needs room on both sides).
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
  "[ref]: https://example.com",
  "",
  "Setext",
  "======",
  "",
  "Line of {{topic}} text ~sub~ ^sup^ :smile:.",
  "",
].join("\n");
const DOC = Array.from({ length: 12 }, () => SECTION).join("\n");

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

beforeAll(async () => {
  // Fenced code is parsed in its language once that is loaded; load it first, so both parses see it.
  await LanguageDescription.matchLanguageName(languages, "js")!.load();
});

const at = (text: string, line: number, col = 0) => {
  let pos = 0;
  for (let i = 1; i < line; i++) pos = text.indexOf("\n", pos) + 1;
  return pos + col;
};
const mid = (n: number) => at(DOC, SECTION.split("\n").length * 6 + n);

describe("a Markdown edit reparsed around it only", () => {
  // Each edit is made on the text the one before left, as typing does.
  const edits: [string, (text: string) => ChangeSpec][] = [
    ["a key at the end of the first line", (t) => ({ from: t.indexOf("\n"), insert: "x" })],
    ["a key in a middle paragraph", () => ({ from: mid(2) + 5, insert: "y" })],
    ["a key at the very end", (t) => ({ from: t.length, insert: "z" })],
    ["a line break splitting a paragraph", () => ({ from: mid(2) + 10, insert: "\n\n" })],
    ["the blank line between two paragraphs taken out", () => ({ from: mid(3), to: mid(4) })],
    ["a paragraph turned into a point after a list", () => ({ from: mid(9), insert: "- " })],
    ["a fence opened that runs to the end", () => ({ from: mid(1), insert: "```\n" })],
    ["the fence taken out again", () => ({ from: mid(1), to: mid(1) + 4 })],
    ["an HTML comment opened", () => ({ from: mid(4), insert: "<!--\n" })],
    ["and closed further on", () => ({ from: mid(30), insert: "-->\n" })],
    ["a line turned into a setext underline", () => ({ from: mid(3), insert: "---\n" })],
    ["text indented into code after a code block", () => ({ from: mid(26), insert: "    " })],
    ["a key inside fenced code", () => ({ from: mid(17) + 3, insert: "w" })],
    ["a heading typed after a paragraph's line", () => ({ from: mid(3), insert: "# h\n" })],
    ["a key at the very start", () => ({ from: 0, insert: "s" })],
    ["a quote's marker taken off", () => ({ from: mid(13), to: mid(13) + 2 })],
    ["a table's delimiter row typed", () => ({ from: mid(40), insert: "| x |\n| - |\n" })],
    ["several sections deleted", () => ({ from: mid(5), to: mid(120) })],
    ["two places at once", (t) => [{ from: 3, insert: "a" }, { from: t.length - 3, insert: "b" }]],
    ["the last lines deleted", (t) => ({ from: t.length - 200, to: t.length })],
    ["everything replaced", (t) => ({ from: 0, to: t.length, insert: SECTION })],
  ];

  it("gives the tree a parse from nothing gives, after each edit of the table", () => {
    let state = EditorState.create({ doc: DOC, extensions });
    full(state);
    for (const [what, edit] of edits) {
      state = state.update({ changes: edit(state.doc.toString()) }).state;
      expect(nodes(full(state)), what).toEqual(nodes(fresh(state.doc.toString())));
    }
  });

  it("gives the same tree after seeded random edits of Markdown's marks", () => {
    const snippets = ["\n", "\n\n", "- ", "1. ", "> ", "```", "    ", "#", "|", "<div>", "-->", "x", "==="];
    let seed = 7;
    const rand = (n: number) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed % n;
    };
    let state = EditorState.create({ doc: DOC, extensions });
    full(state);
    for (let i = 0; i < 300; i++) {
      const len = state.doc.length;
      const from = rand(len + 1);
      const change =
        rand(3) === 0
          ? { from, to: Math.min(len, from + rand(12)) }
          : { from, insert: snippets[rand(snippets.length)] };
      state = state.update({ changes: change }).state;
      expect(nodes(full(state)), `edit ${i}`).toEqual(nodes(fresh(state.doc.toString())));
    }
  });

  it("gives the same tree where the reparse would be long: a long list typed into, a long text's end", () => {
    const list = Array.from({ length: 3000 }, (_, i) => `- item ${i}`).join("\n");
    for (const [text, pos] of [
      [`${DOC}\n${list}\n\n${DOC}`, DOC.length + 1 + list.length / 2],
      [Array.from({ length: 20 }, () => DOC).join("\n"), 20 * DOC.length - 40],
    ] as const) {
      // Opened, the text is parsed only in part; the rest comes in the course of the edits.
      let state = EditorState.create({ doc: text, extensions });
      for (let i = 0; i < 3; i++) {
        state = state.update({ changes: { from: pos + i, insert: "q" } }).state;
        expect(nodes(full(state))).toEqual(nodes(fresh(state.doc.toString())));
      }
    }
  });

  it("keeps the old tree's parts away from a key whole", () => {
    // The parser's own reuse rebuilds every balancing node; the splice keeps those it does not cross.
    for (const pos of [DOC.indexOf("\n"), mid(2) + 5, DOC.length]) {
      const before = EditorState.create({ doc: DOC, extensions });
      const old = objects(full(before));
      const after = full(before.update({ changes: { from: pos, insert: "k" } }).state);
      const kept = [...objects(after)].filter((t) => old.has(t) && t.type.isAnonymous);
      expect(kept.length, `a key at ${pos}`).toBeGreaterThan(0);
    }
  });
});
