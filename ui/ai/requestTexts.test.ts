import { describe, expect, it } from "vitest";
import type { Anchor } from "../documents/model";
import {
  buildAiMessages,
  checkPlaceholders,
  checkVariables,
  cleanAiAnswer,
  holdReferences,
  placeholderTitle,
  restoreReferences,
  type AiSource,
} from "./requestTexts";

const EN = { block: "Block", tab: "Tab", image: "Image" };
const DE = { block: "Baustein", tab: "Tab", image: "Bild" };

const block = (id: string, from: number, to: number, title: string): Anchor => ({
  id,
  from,
  to,
  ref: { kind: "block", srcId: "s" + id, title, rev: "3", base: "" },
});
const image = (id: string, from: number, to: number): Anchor => ({ id, from, to });

/** Applies changes (from the end backwards, as one transaction would). */
function apply(doc: string, changes: { from: number; to: number; insert: string }[]): string {
  return [...changes].sort((a, b) => b.from - a.from).reduce((d, c) => d.slice(0, c.from) + c.insert + d.slice(c.to), doc);
}

describe("holdReferences", () => {
  //            0         1         2
  //            0123456789012345678901234
  const doc = "Hi INTRO and PIC bye";
  const anchors = [block("a", 3, 8, "Intro"), image("b", 13, 16)];

  it("numbers the held references across kinds and labels them in the user's language", () => {
    const en = holdReferences(doc, 0, doc.length, anchors, EN) as AiSource;
    expect(en.held.map((h) => h.placeholder)).toEqual(["[Block 1: Intro]", "[Image 2]"]);
    expect(en.sent).toBe("Hi [Block 1: Intro] and [Image 2] bye");
    expect(en.parts.map((p) => p.text)).toEqual(["Hi ", " and ", " bye"]);
    expect(en.held[0].rev).toBe("3");
    expect("rev" in en.held[1]).toBe(false);
    const de = holdReferences(doc, 0, doc.length, anchors, DE) as AiSource;
    expect(de.held.map((h) => h.placeholder)).toEqual(["[Baustein 1: Intro]", "[Bild 2]"]);
  });

  it.each([
    [4, 10, "partial"],
    [0, 5, "partial"],
    [0, 3, 0],
    [8, 13, 0],
    [3, 8, 1],
  ])("range %i–%i holds %s", (from, to, want) => {
    const r = holdReferences(doc, from, to, anchors, EN);
    if (want === "partial") expect(r).toBe("partial");
    else expect((r as AiSource).held).toHaveLength(want as number);
  });

  it("sorts by position, whatever the anchors' list order", () => {
    const r = holdReferences(doc, 0, doc.length, [...anchors].reverse(), EN) as AiSource;
    expect(r.held.map((h) => h.kind)).toEqual(["block", "image"]);
  });
});

describe("placeholderTitle", () => {
  it.each([
    ["A [b]\r\nc", "A b c"],
    ["  many   blanks\there ", "many blanks here"],
    ["x".repeat(60), "x".repeat(40)],
    ["[]", ""],
  ])("%j → %j", (title, want) => expect(placeholderTitle(title)).toBe(want));
});

describe("buildAiMessages", () => {
  it("adds the placeholder and variable rules only when they apply", () => {
    const plain = buildAiMessages("improve", "Do it.", "text", false, false);
    expect(plain[1].content).toBe("Do it.\n\n<text>\ntext\n</text>");
    expect(plain[0].content).not.toContain("placeholders");
    const both = buildAiMessages("improve", "Do it.", "t", true, true)[0].content;
    expect(both).toContain("like [Block 1: Name] are protected");
    expect(both).toContain("Expressions like {{name}} are variables");
    const gen = buildAiMessages("generate", "Write a poem", "", true, true);
    expect(gen).toHaveLength(2);
    expect(gen[1]).toEqual({ role: "user", content: "Write a poem" });
    expect(gen[0].content.endsWith(" If the request is written in a language, answer in that language.")).toBe(true);
  });
});

describe("cleanAiAnswer", () => {
  it.each([
    ["```markdown\r\nNew text\r\n```", "\nOld text ", "\nNew text "],
    ["  ```\nA\nB\n```  ", "x", "A\nB"],
    ["```\ncode\n```", "```\nold\n```", "```\ncode\n```"],
    ["  plain  ", "\t\tx\n", "\t\tplain\n"],
  ])("%j for the original %j → %j", (answer, original, want) => expect(cleanAiAnswer(answer, original)).toBe(want));
});

describe("answer checks", () => {
  const ph = ["[Block 1: A]", "[Image 2]"];
  it.each([
    ["x [Block 1: A] y [Image 2]", null],
    ["x [Image 2]", { problem: "missing", placeholder: "[Block 1: A]" }],
    ["[Block 1: A] [Block 1: A] [Image 2]", { problem: "duplicate", placeholder: "[Block 1: A]" }],
    ["[Image 2] [Block 1: A]", { problem: "order", placeholder: "[Image 2]" }],
  ])("placeholders in %j", (answer, want) => expect(checkPlaceholders(answer, ph)).toEqual(want));

  it.each([
    ["{{a}} {{ a }}", "{{a}}", "a"],
    ["{{a}} {{b}}", "{{b}} {{a}} {{new}}", null],
    ["{{a}}", "{{ a }}", null],
    ["{{a}} {{b}}", "{{a}}", "b"],
  ])("variables of %j answered by %j", (sent, answer, want) => expect(checkVariables(sent, answer)).toBe(want));
});

describe("restoreReferences", () => {
  it("keeps a reference on its own line when the answer runs text onto it", () => {
    const doc = "Intro\nBLOCK\nOutro";
    const src = holdReferences(doc, 0, doc.length, [block("a", 6, 11, "B")], EN) as AiSource;
    expect(src.sent).toBe("Intro\n[Block 1: B]\nOutro");
    const changes = restoreReferences(src, "Intro\n[Block 1: B] More words");
    const out = apply(doc, changes);
    expect(out).toBe("Intro\nBLOCK\nMore words");
    expect(changes.every((c) => c.to <= 6 || c.from >= 11)).toBe(true);
  });

  it("changes nothing for an unchanged stretch and gives no changes for the sent text itself", () => {
    const doc = "Keep BLOCK change";
    const src = holdReferences(doc, 0, doc.length, [block("a", 5, 10, "B")], EN) as AiSource;
    expect(restoreReferences(src, src.sent)).toEqual([]);
    expect(restoreReferences(src, "Keep [Block 1: B] changed")).toEqual([{ from: 10, to: 17, insert: " changed" }]);
  });
});
