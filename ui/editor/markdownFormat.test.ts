import { describe, expect, it } from "vitest";
import {
  activeFormats,
  toggleMarkdown,
  type FormatKind,
} from "./markdownFormat";

// A text with the selection written in it: "[" and "]" mark its ends, "|" a cursor.
function parse(marked: string): { text: string; from: number; to: number } {
  const cursor = marked.indexOf("|");
  if (cursor >= 0)
    return { text: marked.replace("|", ""), from: cursor, to: cursor };
  const from = marked.indexOf("[");
  const to = marked.indexOf("]") - 1;
  return { text: marked.replace("[", "").replace("]", ""), from, to };
}

function show(text: string, anchor: number, head: number): string {
  if (anchor === head) return text.slice(0, anchor) + "|" + text.slice(anchor);
  const [a, b] = anchor < head ? [anchor, head] : [head, anchor];
  return text.slice(0, a) + "[" + text.slice(a, b) + "]" + text.slice(b);
}

function apply(marked: string, kind: FormatKind): string {
  const { text, from, to } = parse(marked);
  const r = toggleMarkdown(text, from, to, kind);
  return show(
    text.slice(0, r.from) + r.insert + text.slice(r.to),
    r.anchor,
    r.head,
  );
}

describe("toggleMarkdown", () => {
  it.each<[string, FormatKind[], string[]]>([
    ["[hello]", ["bold", "bold"], ["**[hello]**", "[hello]"]],
    ["x |y", ["bold", "bold"], ["x **|**y", "x |y"]],
    ["**wo|rd**", ["bold"], ["wo|rd"]],
    ["**|**", ["italic"], ["***|***"]],
    ["a[ hello ]b", ["bold"], ["a **[hello]** b"]],
    ["[# Title]", ["bold"], ["# **[Title]**"]],
    ["[one\ntwo]", ["bold", "bold"], ["**[one\ntwo]**", "****[one\ntwo]****"]],
    ["[**one\ntwo**]", ["bold"], ["[one\ntwo]"]],
    ["[*it*]", ["italic"], ["[it]"]],
    ["Title|", ["h1", "h2", "h2"], ["# Title|", "## Title|", "Title|"]],
    ["|Title", ["h1"], ["|# Title"]],
    [
      "[a\n\nb]",
      ["ol", "ul", "ul"],
      ["[1. a\n\n2. b]", "[- a\n\n- b]", "[a\n\nb]"],
    ],
    ["  - it|em", ["ol"], ["  1. it|em"]],
    ["[a\n> b]", ["quote", "quote"], ["[> a\n> b]", "[a\nb]"]],
    ["x|", ["codeblock", "codeblock"], ["x\n```\n|\n```", "x\n|"]],
    ["[a\nb]", ["codeblock", "codeblock"], ["```\n[a\nb]\n```", "[a\nb]"]],
    ["[line\n]next", ["h1"], ["[# line\n]next"]],
  ])("%j through %j", (start, kinds, steps) => {
    let text = start;
    const seen = kinds.map((kind) => (text = apply(text, kind)));
    expect(seen).toEqual(steps);
  });

  it("swaps a reversed selection first", () => {
    const r = toggleMarkdown("hello", 5, 0, "bold");
    expect([r.insert, r.anchor, r.head]).toEqual(["**hello**", 2, 7]);
  });
});

describe("activeFormats", () => {
  it.each<[string, FormatKind[]]>([
    ["## Ti|tle", ["h2"]],
    ["#### Ti|tle", []],
    ["- **b|old** and *it*", ["ul", "bold"]],
    ["1. *i|t*", ["ol", "italic"]],
    ["> quo|te", ["quote"]],
    ["```\nco|de", ["codeblock"]],
    ["```\na\n```\nou|t", []],
    // Only fences that open their line count, each line once; the cursor's own line does not.
    ["say ```\nco|de", []],
    ["x\n````js\nco|de", ["codeblock"]],
    ["```|", []],
    ["```\n``` ```\n|", []],
  ])("%j", (marked, kinds) => {
    const { text, from, to } = parse(marked);
    expect([...activeFormats(text, from, to)].sort()).toEqual(
      [...kinds].sort(),
    );
  });
});
