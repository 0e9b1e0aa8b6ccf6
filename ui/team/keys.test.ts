// @vitest-environment node
// Area keys and items between members simulated with real Web Crypto over a real temporary folder:
// wrapping bound to the reader, seals bound to area and generation, rotation on removal, versions.
import { afterEach, describe, expect, it } from "vitest";
import type { LibraryItem } from "../documents/model";
import { useDocStore } from "../documents/store";
import { importSharedBlock } from "../share/sharedBlock";
import { newIdentity, publicOf } from "./crypto";
import type { FullIdentity } from "./crypto";
import {
  itemHistory,
  putBlock,
  putPrompt,
  readPromptText,
  teamBlocks,
  teamPrompts,
} from "./items";
import {
  newAreaKey,
  openItem,
  openWithRing,
  sealItem,
  unwrapKey,
  wrapKey,
} from "./keys";
import { replayTeamLog } from "./log";
import { appendTeamEntry } from "./write";
import {
  admit,
  createArea,
  grant,
  myKeyRing,
  removeMember,
  writeItem,
} from "./ops";
import { writeTeamRecord } from "./records";
import { diskFolder } from "./testFolder";
import type { DiskFolder } from "./testFolder";

const folders: DiskFolder[] = [];
afterEach(() => folders.splice(0).forEach((f) => f.remove()));

async function teamWithReader() {
  const folder = diskFolder();
  folders.push(folder);
  const admin = await newIdentity();
  const reader = await newIdentity();
  await writeTeamRecord(folder, admin, "Team", "t1", "Ada");
  await admit(folder, admin, admin.id, {
    identity: publicOf(reader),
    name: "Bea",
    at: 0,
  });
  const key = await createArea(folder, admin, admin.id, "Docs", "area-1");
  return { folder, admin, reader, key };
}

const ringOf = async (folder: DiskFolder, me: FullIdentity, creator: string) =>
  myKeyRing((await replayTeamLog(folder, creator))!, me);

describe("area keys", () => {
  it("unwraps only for the reader it was wrapped to", async () => {
    const a = await newIdentity();
    const b = await newIdentity();
    const k = newAreaKey("x", 1);
    const w = await wrapKey(k, publicOf(a));
    expect(await unwrapKey(w, a)).toEqual(k);
    expect(await unwrapKey(w, b)).toBeNull();
    expect(await unwrapKey({ ...w, to: b.id }, b)).toBeNull();
    expect(await unwrapKey({ ...w, areaId: "y" }, a)).toBeNull();
    expect(await unwrapKey({ ...w, gen: 2 }, a)).toBeNull();
  });

  it("opens a seal only under its own area and generation", async () => {
    const k = newAreaKey("x", 1);
    const sealed = await sealItem(k, "Grüße");
    expect(await openItem(k, sealed)).toBe("Grüße");
    expect(await openItem({ ...k, areaId: "y" }, sealed)).toBeNull();
    expect(await openItem({ ...k, gen: 2 }, { ...sealed, gen: 2 })).toBeNull();
    expect(
      await openItem(k, { ...sealed, data: sealed.data.slice(0, -2) + "AA" }),
    ).toBeNull();
    // Two keys of one generation after concurrent rotations: each is tried.
    const twin = newAreaKey("x", 1);
    expect(await openWithRing([twin, k], "x", sealed)).toBe("Grüße");
  });

  it("closes the next generation to a removed reader and keeps the older one open", async () => {
    const { folder, admin, reader } = await teamWithReader();
    await grant(
      folder,
      admin,
      admin.id,
      "area-1",
      { kind: "member", id: reader.id },
      "read",
    );
    let ring = await ringOf(folder, admin, admin.id);
    await writeItem(folder, admin, ring, "area-1", "old-item", "first");
    await removeMember(folder, admin, admin.id, reader.id);
    ring = await ringOf(folder, admin, admin.id);
    expect(ring.map((k) => k.gen).sort()).toEqual([1, 2]);
    await writeItem(folder, admin, ring, "area-1", "new-item", "second");

    const rp = (await replayTeamLog(folder, admin.id))!;
    const theirs = await myKeyRing(rp, reader);
    expect(theirs.map((k) => k.gen)).toEqual([1]);
    const slots = rp.content["area-1"];
    expect(await openWithRing(theirs, "area-1", slots["old-item"].sealed)).toBe(
      "first",
    );
    expect(
      await openWithRing(theirs, "area-1", slots["new-item"].sealed),
    ).toBeNull();
    expect(await openWithRing(ring, "area-1", slots["new-item"].sealed)).toBe(
      "second",
    );
    // The removed reader's own device refuses to write; an entry written all the same is refused.
    await expect(
      writeItem(folder, reader, theirs, "area-1", "x", "y"),
    ).rejects.toThrow("noRight");
    await appendTeamEntry(folder, reader, "content", {
      areaId: "area-1",
      itemId: "x",
      sealed: null,
    });
    const after = (await replayTeamLog(folder, admin.id))!;
    expect(after.rejected.at(-1)?.reason).toBe("noRight");
  });

  it("never seals with a generation older than the newest one accepted", async () => {
    const { folder, admin } = await teamWithReader();
    const ring = await ringOf(folder, admin, admin.id);
    expect(ring.map((k) => k.gen)).toEqual([1]);
    // The folder lost the entry that published generation 2.
    const held = {
      ...folder,
      accepted: { heads: {}, keyGens: { "area-1": 2 } },
    };
    const tips = (await replayTeamLog(folder, admin.id))!.tips;
    await expect(
      writeItem(held, admin, ring, "area-1", "x", "y"),
    ).rejects.toThrow("Der neueste Schlüssel dieses Bereichs fehlt im Ordner");
    expect((await replayTeamLog(folder, admin.id))!.tips).toEqual(tips);
  });

  it("wraps generation 1 for every admin and catches a later reader up", async () => {
    const { folder, admin, reader } = await teamWithReader();
    let rp = (await replayTeamLog(folder, admin.id))!;
    expect(rp.keys.map((w) => w.to)).toEqual([admin.id]);
    await grant(
      folder,
      admin,
      admin.id,
      "area-1",
      { kind: "member", id: reader.id },
      "edit",
    );
    rp = (await replayTeamLog(folder, admin.id))!;
    expect((await myKeyRing(rp, reader)).map((k) => k.gen)).toEqual([1]);
    await expect(
      writeItem(folder, reader, [], "area-1", "x", "y"),
    ).rejects.toThrow("Kein Schlüssel für diesen Bereich");
  });
});

describe("team items", () => {
  const block = (fields: Partial<LibraryItem>): LibraryItem => ({
    id: "local-1",
    kind: "snippet",
    title: "Greeting",
    content: "Hello",
    version: 1,
    ...fields,
  });

  it("writes versions above the team's, answers same for no change and updates adopted copies", async () => {
    const { folder, admin } = await teamWithReader();
    const w = async () => {
      const rp = (await replayTeamLog(folder, admin.id))!;
      const ring = await myKeyRing(rp, admin);
      return {
        rp,
        ring,
        writer: { folder, me: admin, ring },
        blocks: (await teamBlocks(rp, ring, admin.id))["area-1"],
      };
    };
    let s = await w();
    expect(
      await putBlock(
        s.writer,
        s.blocks,
        "area-1",
        block({ id: "block-0001", version: 5 }),
      ),
    ).toBe("created");
    s = await w();
    expect(
      await putBlock(
        s.writer,
        s.blocks,
        "area-1",
        block({ id: "block-0001", version: 3 }),
      ),
    ).toBe("same");
    expect(
      await putBlock(
        s.writer,
        s.blocks,
        "area-1",
        block({ id: "block-0001", version: 3, content: "Hi" }),
      ),
    ).toBe("updated");
    s = await w();
    expect(
      s.blocks.map((b) => [b.doc.id, b.doc.version, b.doc.content]),
    ).toEqual([["block-0001", 6, "Hi"]]);

    // Taken into a library and put back: the same team item, not a new one.
    const taken = importSharedBlock(s.blocks[0].doc);
    expect(taken.origin).toBe("block-0001");
    expect(
      await putBlock(s.writer, s.blocks, "area-1", {
        ...taken,
        content: "Hi there",
      }),
    ).toBe("updated");
    s = await w();
    expect(s.blocks.map((b) => [b.doc.id, b.doc.version])).toEqual([
      ["block-0001", 7],
    ]);
    useDocStore.getState().removeLib(taken.id);

    const history = await itemHistory(s.rp, s.ring, "area-1", "block-0001");
    expect(history.map((v) => [v.rev, v.content])).toEqual([
      [7, "Hi there"],
      [6, "Hi"],
      [5, "Hello"],
    ]);
  });

  it("carries a prompt's image anchors only and goes back to the same item", async () => {
    const { folder, admin } = await teamWithReader();
    const png = "data:image/png;base64,AAAA";
    const tab = {
      id: "tab-00001",
      title: "Draft",
      shownTitle: "Draft",
      content: "0123456789",
      vars: { b: "2", a: "1" },
      anchors: [
        { id: "img", from: 0, to: 1 },
        {
          id: "ref",
          from: 2,
          to: 4,
          ref: {
            kind: "block" as const,
            srcId: "s",
            title: "t",
            rev: "1",
            base: "23",
          },
        },
      ],
    };
    const state = async () => {
      const rp = (await replayTeamLog(folder, admin.id))!;
      const ring = await myKeyRing(rp, admin);
      return {
        writer: { folder, me: admin, ring },
        prompts: (await teamPrompts(rp, ring, admin.id))["area-1"],
      };
    };
    let s = await state();
    const adopted: Record<string, string> = {};
    const first = await putPrompt(
      s.writer,
      s.prompts,
      "area-1",
      tab,
      { img: png },
      adopted,
    );
    expect(first).toEqual({ answer: "created", itemId: "p-tab-00001" });
    s = await state();
    expect(s.prompts[0]).toMatchObject({
      rev: 1,
      anchors: [{ id: "img", from: 0, to: 1 }],
      images: { img: png },
    });
    expect(
      (
        await putPrompt(
          s.writer,
          s.prompts,
          "area-1",
          tab,
          { img: png },
          adopted,
        )
      ).answer,
    ).toBe("same");
    // A tab opened from the team goes back to that item with the next rev.
    const other = { ...tab, id: "tab-00002", content: "changed!!!" };
    const again = await putPrompt(
      s.writer,
      s.prompts,
      "area-1",
      other,
      { img: png },
      { "p-tab-00001": "tab-00002" },
    );
    expect(again).toEqual({ answer: "updated", itemId: "p-tab-00001" });
    s = await state();
    expect(s.prompts.map((p) => [p.id, p.rev, p.content])).toEqual([
      ["p-tab-00001", 2, "changed!!!"],
    ]);
  });

  it("reads only well-formed prompts from the team", () => {
    const good = {
      format: "vellicor",
      version: 1,
      id: "tab-00001",
      title: "T",
      content: "abc",
      vars: {},
      anchors: [],
    };
    const cases: [string, unknown, number | null][] = [
      ["p-tab-00001", { ...good, rev: 3 }, 3],
      ["p-tab-00001", { ...good, rev: 100_000 }, 1],
      ["p-tab-00001", { ...good, rev: 0 }, 1],
      ["p-other-001", good, null],
      ["tab-00001", good, null],
      ["p-tab-00001", { ...good, title: "<b>" }, null],
      ["p-tab-00001", { ...good, format: "x" }, null],
      ["p-tab-00001", { ...good, content: "x".repeat(200_001) }, null],
    ];
    for (const [id, value, rev] of cases)
      expect(readPromptText(id, JSON.stringify(value))?.rev ?? null).toBe(rev);
    const withImages = readPromptText(
      "p-tab-00001",
      JSON.stringify({
        ...good,
        anchors: [
          { id: "a", from: 0, to: 1 },
          { id: "b", from: 1, to: 9 },
          { id: "c", from: 1, to: 2 },
        ],
        images: {
          a: "data:image/png;base64,AA",
          b: "data:image/png;base64,AA",
          c: "javascript:alert(1)",
        },
      }),
    );
    expect(withImages?.anchors.map((a) => a.id)).toEqual(["a"]);
  });
});

it("appends entries only as their author", async () => {
  const folder = diskFolder();
  folders.push(folder);
  const admin = await newIdentity();
  await writeTeamRecord(folder, admin, "Team", "t1");
  const stranger = await newIdentity();
  await appendTeamEntry(folder, stranger, "lease-set", { hours: 5 });
  const rp = (await replayTeamLog(folder, admin.id))!;
  expect(rp.rejected).toEqual([
    { author: stranger.id, seq: 1, reason: "noAuthor" },
  ]);
  expect(rp.team.leaseHours).toBe(24);
});
