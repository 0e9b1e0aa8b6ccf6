import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LibraryItem, Tab } from "../documents/model";
import { useDocStore } from "../documents/store";
import { codeOf } from "../testing/shareCodes";
import { BLOCK_PREFIX, PACK_PREFIX, type SharedPack } from "./codes";
import { findCode } from "./findCode";
import { comparePack, importPack, packWork } from "./pack";
import {
  findLibraryMatch,
  importSharedBlock,
  updateFromShared,
  type SharedBlock,
} from "./sharedBlock";
import { LARGE_INPUT_TIMEOUT } from "../testing/deepTree";

const shared = (
  id: string,
  content = "text",
  fields: Partial<SharedBlock> = {},
): SharedBlock => ({
  v: 1,
  kind: "snippet",
  id,
  title: `Shared ${id}`,
  content,
  version: 9,
  ...fields,
});
const item = (id: string, fields: Partial<LibraryItem> = {}): LibraryItem => ({
  id,
  kind: "snippet",
  title: `Mine ${id}`,
  content: "text",
  version: 1,
  ...fields,
});
const tab = (id: string, fields: Partial<Tab> = {}): Tab => ({
  id,
  title: id,
  content: "",
  vars: {},
  anchors: [],
  ...fields,
});
const packOf = (
  items: SharedBlock[],
  fields: Partial<SharedPack> = {},
): SharedPack => ({
  v: 1,
  id: "pack-0001",
  title: "Writing Kit",
  description: "",
  lang: "",
  version: 1,
  items,
  prompts: [],
  ...fields,
});
const lib = () => useDocStore.getState().library;

beforeEach(() => {
  useDocStore.setState({
    tabs: [tab("t1", { nodeId: "n1" })],
    activeId: "t1",
    library: [],
    libFolders: [],
    // The active tab lies in a project, which a new item would otherwise take over.
    nodes: [
      { id: "p1", parentId: null, kind: "project", name: "Alpha" },
      { id: "n1", parentId: "p1", kind: "prompt", name: "", tabId: "t1" },
    ],
  });
});

describe("matching and importing one block", () => {
  it.each([
    [
      "its id",
      [item("block-0001"), item("x2", { origin: "block-0001" })],
      "block-0001",
    ],
    ["its origin", [item("x1"), item("x2", { origin: "block-0001" })], "x2"],
    ["nothing", [item("x1", { origin: "other-0001" })], undefined],
  ])("finds the library item by %s", (_what, library, expected) => {
    expect(findLibraryMatch(library, shared("block-0001"))?.id).toBe(expected);
  });

  it("imports with version 1, the shared id as origin, and exactly the chosen projects", () => {
    const a = importSharedBlock(shared("block-0001"), { folderId: "gone" });
    const b = importSharedBlock(shared("block-0002"), { projectIds: ["p1"] });
    expect(a).toMatchObject({
      version: 1,
      origin: "block-0001",
      title: "Shared block-0001",
    });
    expect(a.folderId).toBeUndefined();
    expect(a.projectIds).toBeUndefined();
    expect(b.projectIds).toEqual(["p1"]);
  });

  it("keeps a copy under the copy title, which the next import then matches second", () => {
    useDocStore.setState({ library: [item("block-0001", { content: "old" })] });
    const copy = importSharedBlock(shared("block-0001", "new"), {}, true);
    expect(copy.title).toBe("Shared block-0001 (copy)");
    expect(findLibraryMatch(lib(), shared("block-0001"))?.id).toBe(
      "block-0001",
    );
  });

  it("updates the content and raises the local version, keeping the title", () => {
    useDocStore.setState({
      library: [
        item("mine", { version: 4, origin: "block-0001", content: "old" }),
      ],
    });
    updateFromShared(lib()[0], shared("block-0001", "new"));
    expect(lib()[0]).toMatchObject({
      title: "Mine mine",
      content: "new",
      version: 5,
      origin: "block-0001",
    });
    expect(lib()[0].history?.[0]).toMatchObject({ v: 4, content: "old" });
  });
});

describe(
  "finding the code in the dialog's text",
  { timeout: LARGE_INPUT_TIMEOUT },
  () => {
    it.each([
      ["blank text", async () => "  \n", { problem: null }],
      ["text without a code", async () => "just words", { problem: "noCode" }],
      [
        "a broken pack code beside a good block code",
        async () =>
          `${await codeOf(BLOCK_PREFIX, shared("block-0001"))}\n\nVLL1.broken`,
        { problem: "invalid" },
      ],
      [
        "a block code too large",
        async () => `VLS1.${"A".repeat(100_001)}`,
        { problem: "tooBig" },
      ],
    ])("answers for %s", async (_what, text, expected) => {
      expect(await findCode(await text())).toEqual(expected);
    });

    // Text that does not squeeze: a code of it is as long as a real block's.
    const noise = (seed: number, length: number) => {
      let x = seed;
      return Array.from({ length }, () => {
        x = (x * 1103515245 + 12345) % 2 ** 31;
        return "abcdefghij klmnopqrstuvwxyz.\n"[x % 29];
      }).join("");
    };
    /** A code broken into lines as a mail or chat program does. */
    const wrapped = (code: string, width: number, eol = "\n", indent = "") =>
      code
        .match(new RegExp(`.{1,${width}}`, "g"))!
        .map((l) => indent + l)
        .join(eol);
    const inflates = () => {
      const Real = globalThis.DecompressionStream;
      const made = { count: 0 };
      vi.stubGlobal(
        "DecompressionStream",
        class extends Real {
          constructor(format: CompressionFormat) {
            super(format);
            made.count++;
          }
        },
      );
      return made;
    };
    afterEach(() => vi.unstubAllGlobals());

    it("finds a long pack code broken into hundreds of lines inside a fence, with a word line after it", async () => {
      const items = Array.from({ length: 60 }, (_, i) =>
        shared(`block-${1000 + i}`, noise(i + 1, 400)),
      );
      const code = await codeOf(PACK_PREFIX, packOf(items));
      const lines = wrapped(code, 76);
      expect(lines.split("\n").length).toBeGreaterThan(200);
      const made = inflates();
      const found = await findCode(
        `Here is our kit:\n\`\`\`\n${lines}\nThanks\n\`\`\`\nBye`,
      );
      expect("pack" in found && found.pack.items.length).toBe(60);
      expect(made.count).toBeLessThanOrEqual(3);
    });

    it("finds a block code broken into narrow indented lines with CRLF and a name line after it", async () => {
      const code = await codeOf(
        BLOCK_PREFIX,
        shared("block-0001", noise(7, 5000)),
      );
      const found = await findCode(
        `${wrapped(code, 20, "\r\n", "  ")}\r\nAnna\r\n`,
      );
      expect("block" in found && found.block.content).toBe(noise(7, 5000));
    });

    // One line of four letters, then 60,000 more: every join of them was once decoded on its own.
    it.each([
      [PACK_PREFIX, "invalid"],
      [BLOCK_PREFIX, "tooBig"],
    ])(
      "answers a %s share file of 60,000 code-like lines after one inflate at most",
      async (prefix, problem) => {
        const made = inflates();
        const text = `${prefix}AAAA\n${"AAAA\n".repeat(60_000)}`;
        expect(await findCode(text)).toEqual({ problem });
        expect(made.count).toBeLessThanOrEqual(1);
      },
    );

    it("takes a pack code before a block code", async () => {
      const text = `${await codeOf(BLOCK_PREFIX, shared("block-0001"))} and ${await codeOf(PACK_PREFIX, packOf([shared("block-0002")]))}`;
      const found = await findCode(text);
      expect("pack" in found && found.pack.items[0].id).toBe("block-0002");
    });
  },
);

describe("packs", () => {
  const pack = packOf([
    shared("block-0001", "same"),
    shared("block-0002", "changed"),
    shared("block-0003"),
  ]);
  beforeEach(() =>
    useDocStore.setState({
      library: [
        item("a", { origin: "block-0001", content: "same" }),
        item("block-0002", { content: "before", version: 3 }),
      ],
    }),
  );

  it("compares by content only, in the pack's order", () => {
    expect(comparePack(lib(), pack).map((r) => r.state)).toEqual([
      "same",
      "changed",
      "new",
    ]);
  });

  it("fills a folder named like the pack in other letter case, and updates changed items", () => {
    const folder = useDocStore.getState().addLibFolder("  writing kit ");
    const done = importPack(pack, comparePack(lib(), pack), true, true);
    expect(done).toEqual({ added: 1, updated: 1, tabs: 0 });
    expect(useDocStore.getState().libFolders).toHaveLength(1);
    const added = lib().find((i) => i.origin === "block-0003");
    expect(added).toMatchObject({ folderId: folder, version: 1 });
    expect(added?.projectIds).toBeUndefined();
    expect(lib().find((i) => i.id === "block-0002")).toMatchObject({
      content: "changed",
      version: 4,
    });
  });

  it("makes a folder named with the pack's title when none matches, and leaves changed items alone when told", () => {
    useDocStore.getState().addLibFolder("Other");
    const done = importPack(pack, comparePack(lib(), pack), false, false);
    expect(done).toEqual({ added: 1, updated: 0, tabs: 0 });
    expect(useDocStore.getState().libFolders.map((f) => f.name)).toEqual([
      "Other",
      "Writing Kit",
    ]);
    expect(lib().find((i) => i.id === "block-0002")?.content).toBe("before");
  });

  it("opens only the example prompts that no tab, open or closed, already holds", () => {
    useDocStore.setState({
      tabs: [
        tab("t1"),
        tab("closed", { title: "Intro", content: "Hello", open: false }),
      ],
    });
    const withPrompts = packOf([shared("block-0001", "same")], {
      prompts: [
        { title: "Intro", content: "Hello" },
        { title: "Intro", content: "Hello again" },
      ],
    });
    const rows = comparePack(lib(), withPrompts);
    expect(importPack(withPrompts, rows, true, true)).toEqual({
      added: 0,
      updated: 0,
      tabs: 1,
    });
    expect(useDocStore.getState().tabs.map((t) => t.content)).toEqual([
      "",
      "Hello",
      "Hello again",
    ]);
  });

  it.each([
    ["only unchanged items", [shared("block-0001", "same")], true, 0],
    [
      "only changed items with update off",
      [shared("block-0002", "changed")],
      false,
      0,
    ],
    [
      "only changed items with update on",
      [shared("block-0002", "changed")],
      true,
      1,
    ],
  ])("counts the work of %s", (_what, items, update, work) => {
    const p = packOf(items);
    expect(packWork(p, comparePack(lib(), p), update, true)).toBe(work);
  });
});
