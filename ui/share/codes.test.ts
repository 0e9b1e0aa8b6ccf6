import fc from "fast-check";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { codeOf } from "../testing/shareCodes";
import {
  BLOCK_PREFIX,
  decodeBlockCode,
  decodePackCode,
  encodeBlockCode,
  findCodeCandidates,
  PACK_PREFIX,
  shareFileName,
  shareText,
  withShareExtension,
} from "./codes";
import { ShareError, type SharedBlock } from "./sharedBlock";
import { LARGE_INPUT_TIMEOUT } from "../testing/deepTree";

const block: SharedBlock = {
  v: 1,
  kind: "snippet",
  id: "block-0001",
  title: "Tone of voice",
  content: "Write plainly.\nNo jargon – ä ö ü ✓ 😀",
  version: 7,
};
const reason = (p: Promise<unknown>) =>
  p.then(
    () => "decoded",
    (e) => (e instanceof ShareError ? e.reason : `not a ShareError: ${e}`),
  );
const blockCode = (fields: Record<string, unknown>) =>
  codeOf(BLOCK_PREFIX, { ...block, ...fields });
const pack = (fields: Record<string, unknown> = {}) => ({
  v: 1,
  id: "pack-0001",
  title: "Writing",
  lang: "en",
  version: 2,
  items: [block, { ...block, id: "block-0002", kind: "template" }],
  ...fields,
});

describe("block codes", () => {
  it("round-trips a record and tolerates blanks and line breaks around the code", async () => {
    const code = await encodeBlockCode(block);
    expect(code.startsWith("VLS1.")).toBe(true);
    expect(code).toMatch(/^VLS1\.[A-Za-z0-9_-]+$/);
    expect(await decodeBlockCode(code)).toEqual(block);
    expect(await decodeBlockCode(`\n  ${code} \r\n`)).toEqual(block);
  });

  it.each([
    [0, 1],
    [2.5, 1],
    [100000, 1],
    ["3", 1],
    [99999, 99999],
    [undefined, 1],
  ])("reads the version %j as %j", async (version, expected) => {
    const decoded = await decodeBlockCode(await blockCode({ version }));
    expect(decoded.version).toBe(expected);
  });

  it.each([
    ["\tLeading tab", "Leading tab"],
    ["Two\nlines", "Two lines"],
    ["  spaced \u007f out  ", "spaced   out"],
  ])("cleans the title %j", async (title, expected) => {
    expect((await decodeBlockCode(await blockCode({ title }))).title).toBe(
      expected,
    );
  });

  it("drops NUL from the content and keys it does not know", async () => {
    const decoded = await decodeBlockCode(
      await blockCode({ content: "a\u0000b", extra: "x" }),
    );
    expect(decoded).toEqual({ ...block, content: "ab" });
  });

  it.each([
    ["no v", { v: undefined }],
    ["v 2", { v: 2 }],
    ["another kind", { kind: "prompt" }],
    ["a short id", { id: "short" }],
    ["an id with a dot", { id: "block.0001" }],
    ["a title of control characters", { title: "\u0001\u0002\t" }],
    ["a title with <", { title: "a <b> title" }],
    ["a title of 201 characters", { title: "x".repeat(201) }],
    ["content of 50,001 characters", { content: "y".repeat(50_001) }],
    ["content that is no text", { content: 5 }],
  ])("refuses %s as invalid", async (_what, fields) => {
    expect(await reason(decodeBlockCode(await blockCode(fields)))).toBe(
      "invalid",
    );
  });

  it.each([
    ["another prefix", "VLX1.abc", "format"],
    ["a pack code", "VLL1.abc", "format"],
    ["a character outside the alphabet", "VLS1.abc+def", "invalid"],
    ["nothing after the prefix", "VLS1.", "invalid"],
    ["a lone last character", "VLS1.abcde", "invalid"],
    ["bytes that are not deflate", "VLS1.____", "invalid"],
    ["a code over 100,000 characters", "VLS1." + "A".repeat(100_000), "size"],
  ])("refuses %s", async (_what, text, expected) => {
    expect(await reason(decodeBlockCode(text))).toBe(expected);
  });

  it("refuses deflate data that is not UTF-8 or not JSON", async () => {
    // A JSON text whose title holds a byte that starts no UTF-8 sequence.
    const json = new TextEncoder().encode(JSON.stringify(block));
    const at = json.indexOf("T".charCodeAt(0));
    json[at] = 0xff;
    const notUtf8 = await codeOf(BLOCK_PREFIX, json);
    expect(await reason(decodeBlockCode(notUtf8))).toBe("invalid");
    expect(
      await reason(decodeBlockCode(await codeOf(BLOCK_PREFIX, "{not json"))),
    ).toBe("invalid");
  });

  it("stops inflating a short code past 64,000 bytes", async () => {
    const bomb = await codeOf(
      BLOCK_PREFIX,
      JSON.stringify({ ...block, content: " ".repeat(10_000_000) }),
    );
    expect(bomb.length).toBeLessThan(20_000);
    expect(await reason(decodeBlockCode(bomb))).toBe("size");
    // Just under the cap still decodes as far as the record's own rules.
    const under = await codeOf(
      BLOCK_PREFIX,
      JSON.stringify({ ...block, content: "z".repeat(49_000) }),
    );
    expect((await decodeBlockCode(under)).content.length).toBe(49_000);
  });

  it("fails only with a ShareError, however a code is mutated", async () => {
    const code = await encodeBlockCode(block);
    const alphabet = "ABCxyz019_-+/=.\n \u00e9";
    await fc.assert(
      fc.asyncProperty(
        fc.array(
          fc.record({
            at: fc.nat(),
            op: fc.constantFrom("set", "insert", "delete"),
            ch: fc.constantFrom(...alphabet),
          }),
          { minLength: 1, maxLength: 6 },
        ),
        async (edits) => {
          let text = code;
          for (const { at, op, ch } of edits) {
            const i = at % (text.length + 1);
            if (op === "set") text = text.slice(0, i) + ch + text.slice(i + 1);
            else if (op === "insert")
              text = text.slice(0, i) + ch + text.slice(i);
            else text = text.slice(0, i) + text.slice(i + 1);
          }
          try {
            const decoded = await decodeBlockCode(text);
            expect(decoded.v).toBe(1);
          } catch (e) {
            expect(e).toBeInstanceOf(ShareError);
          }
        },
      ),
      { numRuns: 300 },
    );
  });
});

describe("pack codes", () => {
  it("decodes a pack without prompts and description, and with a foreign language", async () => {
    const decoded = await decodePackCode(
      await codeOf(PACK_PREFIX, pack({ lang: "nl" })),
    );
    expect(decoded).toMatchObject({
      title: "Writing",
      description: "",
      lang: "",
      prompts: [],
      version: 2,
    });
    expect(decoded.items.map((i) => i.id)).toEqual([
      "block-0001",
      "block-0002",
    ]);
  });

  it("cleans the prompts' titles and drops NUL from their content", async () => {
    const decoded = await decodePackCode(
      await codeOf(
        PACK_PREFIX,
        pack({ prompts: [{ title: " First\n", content: "a\u0000b" }] }),
      ),
    );
    expect(decoded.prompts).toEqual([{ title: "First", content: "ab" }]);
  });

  const items = (n: number) =>
    Array.from({ length: n }, (_, i) => ({
      ...block,
      id: `block-${1000 + i}`,
    }));
  it.each([
    ["61 items", { items: items(61) }],
    ["no items", { items: [] }],
    ["two items with one id", { items: [block, block] }],
    [
      "11 prompts",
      {
        prompts: Array.from({ length: 11 }, () => ({
          title: "p",
          content: "",
        })),
      },
    ],
    ["a prompt without a title", { prompts: [{ title: " ", content: "x" }] }],
    ["a description of 501 characters", { description: "d".repeat(501) }],
    ["a broken item", { items: [{ ...block, kind: "x" }] }],
    ["no title", { title: undefined }],
  ])("refuses %s as invalid", async (_what, fields) => {
    expect(
      await reason(decodePackCode(await codeOf(PACK_PREFIX, pack(fields)))),
    ).toBe("invalid");
  });

  it("accepts 60 items and 10 prompts", async () => {
    const full = pack({
      items: items(60),
      prompts: Array.from({ length: 10 }, (_, i) => ({
        title: `p${i}`,
        content: "",
      })),
    });
    const decoded = await decodePackCode(await codeOf(PACK_PREFIX, full));
    expect([decoded.items.length, decoded.prompts.length]).toEqual([60, 10]);
  });

  it("stops inflating past 400,000 bytes", async () => {
    const bomb = await codeOf(
      PACK_PREFIX,
      JSON.stringify(pack({ description: " ".repeat(5_000_000) })),
    );
    expect(await reason(decodePackCode(bomb))).toBe("size");
  });
});

describe(
  "finding a code in pasted text",
  { timeout: LARGE_INPUT_TIMEOUT },
  () => {
    it("grows a code broken over three lines of a chat message, stopping at the empty line", async () => {
      const text = readFileSync(
        join(__dirname, "../../tests/fixtures/share/chat-split.txt"),
        "utf8",
      );
      const candidates = findCodeCandidates(text, BLOCK_PREFIX);
      expect(candidates).toHaveLength(3);
      expect(candidates.map((c) => c.length)).toEqual(
        [...candidates.map((c) => c.length)].sort((a, b) => a - b),
      );
      const decoded = await decodeBlockCode(candidates[2]);
      expect(decoded).toMatchObject({
        id: "chat-split-block",
        title: "Review checklist",
        version: 4,
      });
      for (const shorter of candidates.slice(0, 2))
        expect(await reason(decodeBlockCode(shorter))).toBe("invalid");
    });

    it.each([
      ["no prefix", "hello there", []],
      ["a prefix with nothing after it", "see VLS1. here", []],
      ["only the first occurrence", "VLS1.abc rest\nVLS1.def", ["VLS1.abc"]],
      [
        "a line that is not code ends it",
        "VLS1.ab\ncd\nnot code\nef",
        ["VLS1.ab", "VLS1.abcd"],
      ],
    ])("%s", (_what, text, expected) => {
      expect(findCodeCandidates(text, BLOCK_PREFIX)).toEqual(expected);
    });

    it.each([
      [PACK_PREFIX, 300_000],
      [BLOCK_PREFIX, 100_000],
    ])(
      "keeps few %s candidates of a file of 60,000 code-like lines, none much past the longest code",
      (prefix, codeMax) => {
        const text = `${prefix}AAAA\n${"AAAA\n".repeat(60_000)}`;
        const candidates = findCodeCandidates(text, prefix);
        expect(candidates.length).toBeLessThanOrEqual(3);
        const longest = Math.max(...candidates.map((c) => c.length));
        expect(longest).toBeLessThanOrEqual(Math.min(text.length, codeMax + 4));
      },
    );
  },
);

describe("share text and file names", () => {
  it.each([
    ["no backticks", "plain", "```"],
    ["a run of five", "a ````` b ``", "``````"],
  ])("fences content with %s", (_what, content, fence) => {
    const text = shareText({ ...block, content: content + "\n\n" });
    const lines = text.split("\n");
    expect(lines[0]).toBe(fence);
    expect(lines[1]).toBe(content);
    expect(lines[2]).toBe(fence);
    expect(text.endsWith("\n")).toBe(true);
  });

  it("puts the footer and the code on the last lines", () => {
    const lines = shareText(
      { ...block, title: "A {version} title" },
      "VLS1.xyz",
    ).split("\n");
    expect(lines.slice(-3, -1)).toEqual([
      expect.stringContaining("“A {version} title” (v7)"),
      "VLS1.xyz",
    ]);
  });

  it.each([
    ["  Notes / draft: v2  ", "Notes draft v2.vlshare"],
    ["???", "Baustein.vlshare"],
    ["x".repeat(100), "x".repeat(80) + ".vlshare"],
    ["tab\there", "tab here.vlshare"],
  ])("names the file for %j", (title, expected) => {
    expect(shareFileName(title)).toBe(expected);
  });

  it.each([
    ["/home/u/block", "/home/u/block.vlshare"],
    ["/home/u/block.txt", "/home/u/block.txt"],
    ["/home/u/block.", "/home/u/block..vlshare"],
    ["/home/u.d/block", "/home/u.d/block.vlshare"],
  ])("completes the chosen path %s", (path, expected) => {
    expect(withShareExtension(path)).toBe(expected);
  });
});
