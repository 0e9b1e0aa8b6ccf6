// @vitest-environment node
// The team protocol with real Web Crypto over real temporary folders: identities and envelopes, sealed
// private keys, join requests, member logs, replay and rights.
import { mkdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  fingerprint,
  isValidIdentity,
  memberId,
  newIdentity,
  openWithPassword,
  parseEnvelope,
  privateMaterial,
  publicOf,
  restoreIdentity,
  sealWithPassword,
  sha256,
  signEnvelope,
  verifyEnvelope,
} from "./crypto";
import type { FullIdentity } from "./crypto";
import type { TeamFolder } from "./folder";
import {
  leaseExpired,
  replayTeamLog,
  rightOf,
  rightViaGroups,
} from "./log";
import type { Replay } from "./log";
import { appendTeamEntry, putBack } from "./write";
import {
  readJoinRequests,
  readTeamRecord,
  writeJoinRequest,
  writeTeamRecord,
} from "./records";
import { diskFolder, memoryFolder, seeded, snapshot } from "./testFolder";
import type { DiskFolder } from "./testFolder";
import { jsonObject } from "../testing/json";

const folders: DiskFolder[] = [];
afterEach(() => folders.splice(0).forEach((f) => f.remove()));
const fresh = () => {
  const f = diskFolder();
  folders.push(f);
  return f;
};

async function founded(name = "Ada") {
  const folder = fresh();
  const admin = await newIdentity();
  await writeTeamRecord(folder, admin, "Team", crypto.randomUUID(), name);
  return { folder, admin };
}

const admitEntry = (m: FullIdentity, name: string) => ({
  identity: publicOf(m),
  name,
});
const replay = async (f: TeamFolder) => (await replayTeamLog(f))!;
const reasonOf = (rp: Replay, author: string, seq: number) =>
  rp.rejected.find((r) => r.author === author && r.seq === seq)?.reason;

/** The folder as a writer sees it who has not yet received some of the files. */
function without(folder: TeamFolder, hidden: Set<string>): TeamFolder {
  return {
    list: async (rel) =>
      (await folder.list(rel)).filter(
        (n) => !hidden.has(rel ? `${rel}/${n}` : n),
      ),
    read: (rel) => (hidden.has(rel) ? Promise.resolve(null) : folder.read(rel)),
    create: (rel, text) => folder.create(rel, text),
  };
}
const entryFile = (id: string, seq: number) =>
  `log/${id}/${String(seq).padStart(8, "0")}.json`;
const payloadOf = async (f: TeamFolder, rel: string) =>
  JSON.parse(
    (JSON.parse((await f.read(rel))!) as { payload: string }).payload,
  ) as { seq: number; prev: string | null; deps: Record<string, number> };
describe("identities and envelopes", () => {
  it("binds the id to both keys and the signature to author and payload", async () => {
    const a = await newIdentity();
    const b = await newIdentity();
    expect(a.id).toMatch(/^[A-Za-z0-9_-]{22}$/);
    expect(await isValidIdentity(a)).toBe(true);
    expect(await isValidIdentity({ ...publicOf(a), sign: b.sign })).toBe(false);
    expect(await isValidIdentity({ ...publicOf(a), box: "AAAA" })).toBe(false);
    expect(fingerprint("ABCDEFGHIJKLMNOPQRSTUV")).toBe("ABCD·EFGH·IJKL·MNOP");

    const env = await signEnvelope(a, { hello: "world" });
    expect(await verifyEnvelope(env, a)).toBe(true);
    const tampered = { ...env, payload: env.payload.replace("world", "worle") };
    expect(await verifyEnvelope(tampered, a)).toBe(false);
    // Another member's id as author: the key check is bound to the id.
    expect(await verifyEnvelope({ ...env, author: b.id }, b)).toBe(false);
    expect(await verifyEnvelope({ ...env, sig: "!!" }, a)).toBe(false);
    expect(await memberId(a.sign, a.box)).toBe(a.id);
  });

  it("seals the private keys under a password and opens them only with it", async () => {
    const me = await newIdentity();
    const pub = publicOf(me);
    const nfc = "Café au lait am Morgen";
    const record = await sealWithPassword(
      pub,
      privateMaterial(me),
      nfc,
      100_000,
    );
    expect(JSON.stringify(record)).not.toContain(privateMaterial(me).s);
    const opened = await openWithPassword(pub, record, nfc.normalize("NFD"));
    expect(opened?.id).toBe(me.id);
    expect(
      await verifyEnvelope(await signEnvelope(opened!, { x: 1 }), pub),
    ).toBe(true);
    expect(
      await openWithPassword(pub, record, "Cafe au lait am Morgen"),
    ).toBeNull();
    // Bound to the member: another id cannot open the same record.
    const other = await newIdentity();
    expect(await openWithPassword(publicOf(other), record, nfc)).toBeNull();
    await expect(
      sealWithPassword(pub, privateMaterial(me), "elf Zeichen"),
    ).rejects.toThrow("short");

    const derive = vi.spyOn(crypto.subtle, "deriveKey");
    for (const iter of [99_999, 5_000_001, 100_000.5]) {
      expect(await openWithPassword(pub, { ...record, iter }, nfc)).toBeNull();
    }
    expect(derive).not.toHaveBeenCalled();
    derive.mockRestore();
  });

  it("refuses material that does not belong to the public keys", async () => {
    const me = await newIdentity();
    const other = await newIdentity();
    await expect(
      restoreIdentity(publicOf(me), privateMaterial(other)),
    ).rejects.toThrow("invalid");
    await expect(
      restoreIdentity(publicOf(me), {
        s: privateMaterial(me).s,
        b: privateMaterial(other).b,
      }),
    ).rejects.toThrow("invalid");
    await expect(restoreIdentity(publicOf(me), { s: 1 })).rejects.toThrow(
      "invalid",
    );
    expect((await restoreIdentity(publicOf(me), privateMaterial(me))).id).toBe(
      me.id,
    );
  });
});

describe("team record and join requests", () => {
  it("accepts only a record signed by its creator, written once", async () => {
    const { folder, admin } = await founded();
    expect((await readTeamRecord(folder))?.creator.id).toBe(admin.id);
    await expect(writeTeamRecord(folder, admin, "Again", "x")).rejects.toThrow(
      "Datei existiert schon",
    );
    const text = (await folder.read("team.json"))!;
    const changed = text.replace('\\"Team\\"', '\\"Tean\\"');
    expect(changed).not.toBe(text);
    const forged = memoryFolder(new Map([["team.json", changed]]));
    expect(await readTeamRecord(forged)).toBeNull();
    expect(await replayTeamLog(forged)).toBeNull();
    expect(await replayTeamLog(folder, (await newIdentity()).id)).toBeNull();
  });

  it("lists well-named, well-signed requests of non-members, oldest first", async () => {
    const { folder } = await founded();
    const a = await newIdentity();
    const b = await newIdentity();
    // Two requests of the same millisecond would have no order of their own.
    const clock = vi.spyOn(Date, "now").mockReturnValue(1_000);
    await writeJoinRequest(folder, a, "  Bea  ");
    clock.mockReturnValue(2_000);
    await writeJoinRequest(folder, b, "Cem");
    clock.mockRestore();
    await expect(writeJoinRequest(folder, b, "Cem")).rejects.toThrow(
      "Datei existiert schon",
    );
    await expect(writeJoinRequest(folder, a, " ")).rejects.toThrow(
      "Name fehlt oder ist zu lang",
    );
    const files = await snapshot(folder);
    const aText = files.get(`join/${a.id}.json`)!;
    files.set(`join/${a.id.slice(0, 21)}.json`, aText);
    files.set(`join/${a.id}x.json`, aText);
    // A well-formed name that is not b's own (b's id may itself end in "Q").
    const other = b.id.endsWith("Q") ? "R" : "Q";
    files.set(`join/${b.id.slice(0, 21)}${other}.json`, aText);
    const requests = await readJoinRequests(memoryFolder(files), {
      members: [],
    });
    expect(requests.map((r) => r.name)).toEqual(["Bea", "Cem"]);
    expect(
      await readJoinRequests(folder, { members: [{ id: a.id }] }),
    ).toHaveLength(1);

    // A request names its team: another team's, copied into this folder, is not offered.
    const c = await newIdentity();
    const elsewhere = fresh();
    await writeJoinRequest(elsewhere, c, "Dee", "team-2");
    await folder.create(`join/${c.id}.json`, (await elsewhere.read(`join/${c.id}.json`))!);
    const named = await readJoinRequests(folder, { members: [] }, "team-1");
    expect(named.map((r) => r.name)).toEqual(["Bea", "Cem"]);
    expect((await readJoinRequests(folder, { members: [] }, "team-2")).map((r) => r.name)).toContain("Dee");
  });
});

describe("member logs", () => {
  it("passes over a gap and refuses a broken chain", async () => {
    const { folder, admin } = await founded();
    for (let i = 0; i < 3; i++)
      await appendTeamEntry(folder, admin, "lease-set", { hours: 10 + i });
    const files = await snapshot(folder);
    const gap = new Map(files);
    gap.delete(entryFile(admin.id, 2));
    // An entry gone from every copy does not take the author's later ones with it.
    let rp = (await replayTeamLog(memoryFolder(gap)))!;
    expect(rp.team.leaseHours).toBe(12);
    expect(reasonOf(rp, admin.id, 2)).toBe("gap");
    expect(rp.tips[admin.id]).toBe(2);

    // A valid signature over a record whose prev does not match the file before it.
    const chain = new Map(files);
    const env = await signEnvelope(admin, {
      seq: 2,
      prev: "x",
      deps: {},
      kind: "lease-set",
      data: { hours: 99 },
      at: 1,
    });
    chain.set(entryFile(admin.id, 2), JSON.stringify(env));
    rp = (await replayTeamLog(memoryFolder(chain)))!;
    expect(reasonOf(rp, admin.id, 2)).toBe(
      "broken",
    );
    // The author's next entry, chained to the one that stood there, still counts.
    expect(rp.team.leaseHours).toBe(12);

    const big = new Map(files);
    big.set(
      entryFile(admin.id, 3),
      files.get(entryFile(admin.id, 3))! + " ".repeat(400_001),
    );
    rp = (await replayTeamLog(memoryFolder(big)))!;
    expect(reasonOf(rp, admin.id, 3)).toBe(
      "broken",
    );
    expect(rp.team.leaseHours).toBe(11);
    await expect(
      appendTeamEntry(folder, admin, "lease-set", { pad: "x".repeat(400_000) }),
    ).rejects.toThrow("Eintrag zu groß");
  });

  it("passes over a broken file where an author's next entry belongs, and the author writes past it", async () => {
    const { folder, admin } = await founded();
    const m = await newIdentity();
    await appendTeamEntry(folder, admin, "member-add", admitEntry(m, "Mo"));
    await appendTeamEntry(folder, m, "lease-set", { hours: 5 });
    const mEntry = (await folder.read(entryFile(m.id, 1)))!;
    const junk: [string, (path: string) => void][] = [
      ["{}", (p) => writeFileSync(p, "{}")],
      ["not JSON", (p) => writeFileSync(p, "{")],
      ["a folder", (p) => mkdirSync(p)],
      ["another author's entry", (p) => writeFileSync(p, mEntry)],
      ["invalid UTF-8", (p) => writeFileSync(p, Buffer.from([0xff, 0xfe]))],
    ];
    let seq = 1;
    for (const [what, plant] of junk) {
      plant(join(folder.root, entryFile(admin.id, seq + 1)));
      const written = await appendTeamEntry(folder, admin, "lease-set", {
        hours: 10 + seq,
      });
      expect(written, what).toBe(seq + 2);
      const rp = await replay(folder);
      expect(reasonOf(rp, admin.id, seq + 1), what).toBe(
        "broken",
      );
      expect(reasonOf(rp, admin.id, written), what).toBeUndefined();
      expect(rp.team.leaseHours, what).toBe(10 + seq);
      // Chained to the last entry that holds, not to the broken file.
      const prev = await sha256((await folder.read(entryFile(admin.id, seq)))!);
      expect((await payloadOf(folder, entryFile(admin.id, written))).prev).toBe(
        prev,
      );
      seq = written;
    }
    // Another member's entry that saw the last one depends on it by its number and is taken after it.
    await appendTeamEntry(folder, m, "lease-set", { hours: 6 });
    expect((await payloadOf(folder, entryFile(m.id, 2))).deps[admin.id]).toBe(
      seq,
    );
    const rp = await replay(folder);
    expect(rp.pending).toEqual([]);
    expect(reasonOf(rp, m.id, 2)).toBe("noRight");
  });

  it("tells of a log that went back behind the accepted entry, and holds to it from the kept texts", async () => {
    const { folder, admin } = await founded();
    const m = await newIdentity();
    await appendTeamEntry(folder, admin, "member-add", admitEntry(m, "Mo"));
    await appendTeamEntry(folder, admin, "member-remove", { id: m.id });
    const seen = await replay(folder);
    expect(seen.heads[admin.id].seq).toBe(2);
    const accepted = { heads: seen.heads, keyGens: {} };
    const held = (f: TeamFolder, kept?: string[]): TeamFolder => ({
      ...f,
      accepted,
      ...(kept ? { kept } : {}),
    });
    expect((await replayTeamLog(held(folder)))!.rolledBack).toEqual([]);

    const files = await snapshot(folder);
    const cut = new Map(files);
    cut.delete(entryFile(admin.id, 2));
    const changed = new Map(files);
    const other = await signEnvelope(admin, {
      seq: 2,
      prev: await sha256(files.get(entryFile(admin.id, 1))!),
      deps: {},
      kind: "lease-set",
      data: { hours: 5 },
      at: 1,
    });
    changed.set(entryFile(admin.id, 2), JSON.stringify(other));
    const gone = new Map(
      [...files].filter(([k]) => !k.startsWith(`log/${admin.id}/`)),
    );
    const kept = [...files].filter(([k]) => k.startsWith("log/")).map(([, v]) => v);
    for (const [what, f, reason] of [
      ["cut", cut, "cut"],
      ["changed", changed, "changed"],
      ["folder gone", gone, "cut"],
    ] as const) {
      // Without the texts the device kept it can only tell; with them the removal holds.
      const bare = (await replayTeamLog(held(memoryFolder(f))))!;
      expect(bare.rolledBack, what).toEqual([{ author: admin.id, seq: 2, reason }]);
      // Two texts one key signed at one number: the lower digest counts on every device alike.
      if (what === "changed") continue;
      const rp = (await replayTeamLog(held(memoryFolder(f), kept)))!;
      expect(rp.rolledBack, what).toEqual([]);
      expect(rp.team.members.find((x) => x.id === m.id)?.removed, what).toBe(true);
    }

    // The device's own next entry follows the kept one, which goes back into the folder first.
    rmSync(join(folder.root, entryFile(admin.id, 2)));
    expect(await putBack(held(folder, kept), admin.id)).toBe(1);
    expect(await folder.read(entryFile(admin.id, 2))).toBe(
      files.get(entryFile(admin.id, 2)),
    );
    expect(await appendTeamEntry(held(folder, kept), admin, "lease-set", { hours: 7 })).toBe(3);
    const rp = (await replayTeamLog(held(folder)))!;
    expect(rp.team.members.find((x) => x.id === m.id)?.removed).toBe(true);
    expect([rp.team.leaseHours, rp.rejected]).toEqual([7, []]);
  });

  it("takes only signed entries as an author's last, and the author chains past an unsigned one", async () => {
    const { folder, admin } = await founded();
    await appendTeamEntry(folder, admin, "lease-set", { hours: 5 });
    const first = (await folder.read(entryFile(admin.id, 1)))!;
    // Someone with write access puts an entry signed with another key at the admin's next number.
    const forger = await newIdentity();
    const forged = await signEnvelope(forger, {
      seq: 2,
      prev: await sha256(first),
      deps: {},
      kind: "lease-set",
      data: { hours: 99 },
      at: 1,
    });
    writeFileSync(
      join(folder.root, entryFile(admin.id, 2)),
      JSON.stringify({ ...forged, author: admin.id }),
    );
    const seen = await replay(folder);
    expect(seen.team.leaseHours).toBe(5);
    expect(seen.heads[admin.id]).toEqual({ seq: 1, digest: await sha256(first) });
    // Said as the rule book words it: the signature is not the author's.
    expect(reasonOf(seen, admin.id, 2)).toBe("badSig");
    const accepted = { heads: seen.heads, keyGens: {} };
    expect(
      await appendTeamEntry({ ...folder, accepted }, admin, "lease-set", {
        hours: 6,
      }),
    ).toBe(3);
    expect((await payloadOf(folder, entryFile(admin.id, 3))).prev).toBe(
      await sha256(first),
    );
    // Junk in place of the planted file later changes nothing the device accepted.
    writeFileSync(join(folder.root, entryFile(admin.id, 2)), "{}");
    const later = (await replayTeamLog({ ...folder, accepted }))!;
    expect(later.team.leaseHours).toBe(6);
    expect(later.heads[admin.id].seq).toBe(3);
  });

  it("puts back the own entries a folder lost, however they were lost, for every device, unchanged", async () => {
    const forger = await newIdentity();
    // An entry naming the admin, signed with another member's key.
    const forge = async (seq: number, prev: string, author: string) =>
      JSON.stringify({
        ...(await signEnvelope(forger, {
          seq,
          prev,
          deps: {},
          kind: "lease-set",
          data: { hours: 99 },
          at: 1,
        })),
        author,
      });
    // Entries 3 to 5 (the removal and what followed) are lost in each way; p(n) is entry n's path.
    type Lose = (
      path: (n: number) => string,
      text: (n: number) => string,
      author: string,
    ) => Promise<void> | void;
    const variants: [string, Lose][] = [
      ["deleted", (p) => [3, 4, 5].forEach((n) => rmSync(p(n)))],
      ["overwritten with {}", (p) => writeFileSync(p(3), "{}")],
      ["swapped", (p, text) => {
        const [three, four] = [text(3), text(4)];
        writeFileSync(p(3), four);
        writeFileSync(p(4), three);
      }],
      ["an earlier entry copied over", (p, text) => writeFileSync(p(3), text(2))],
      ["a folder in its place", (p) => {
        rmSync(p(3));
        mkdirSync(p(3));
      }],
      ["signed with another key", async (p, text, author) =>
        writeFileSync(p(3), await forge(3, await sha256(text(2)), author)),
      ],
    ];
    for (const [what, lose] of variants) {
      const { folder, admin } = await founded();
      const [b, c] = [await newIdentity(), await newIdentity()];
      await appendTeamEntry(folder, admin, "member-add", admitEntry(b, "Bo"));
      await appendTeamEntry(folder, admin, "member-add", admitEntry(c, "Cy"));
      const before = (await replay(folder)).heads;
      await appendTeamEntry(folder, admin, "member-remove", { id: b.id });
      await appendTeamEntry(folder, admin, "lease-set", { hours: 7 });
      const middle = (await replay(folder)).heads;
      await appendTeamEntry(folder, admin, "lease-set", { hours: 8 });
      const all = await snapshot(folder);
      const latest = (await replay(folder)).heads;
      const text = (n: number) => all.get(entryFile(admin.id, n))!;
      await lose((n) => join(folder.root, entryFile(admin.id, n)), text, admin.id);
      const on = (heads: Record<string, { seq: number; digest: string }>) => ({
        ...folder,
        accepted: { heads, keyGens: {} },
      });
      expect(
        (await replayTeamLog(on(latest)))!.team.members.find((x) => x.id === b.id)?.removed,
        what,
      ).toBeUndefined();

      const held = [...all].filter(([k]) => k.startsWith(`log/${admin.id}/`)).map(([, v]) => v);
      expect(await putBack({ ...on(latest), kept: held }, admin.id), what).toBeGreaterThan(0);
      // The admin's device, one that saw only the removal, and one that never saw it.
      for (const heads of [latest, middle, before]) {
        const rp = (await replayTeamLog(on(heads)))!;
        expect(rp.team.members.find((x) => x.id === b.id)?.removed, what).toBe(true);
        expect(rp.team.leaseHours, what).toBe(8);
      }
      // Nothing more to put back, and nothing signed anew: every admin text in the folder is one of its own.
      expect(await putBack({ ...on(latest), kept: held }, admin.id), what).toBe(0);
      const texts = [...(await snapshot(folder)).values()];
      for (const x of texts) {
        const env = parseEnvelope(x)?.env;
        if (env && (await verifyEnvelope(env, admin)))
          expect([...all.values()].includes(x), what).toBe(true);
      }
      await appendTeamEntry(on(latest), admin, "lease-set", { hours: 9 });
      expect((await replayTeamLog(on(latest)))!.team.leaseHours, what).toBe(9);
    }
  });

  it("passes over what in log/ is no log folder, and reads no stranger's files", async () => {
    const { folder, admin } = await founded();
    // A member who has not written yet, whose log folder someone made a link.
    const m = await newIdentity();
    await appendTeamEntry(folder, admin, "member-add", admitEntry(m, "Mo"));
    await appendTeamEntry(folder, admin, "lease-set", { hours: 5 });
    writeFileSync(join(folder.root, "log", "notes"), "hello");
    mkdirSync(join(folder.root, "elsewhere"));
    for (const name of ["A".repeat(22), m.id])
      symlinkSync(join(folder.root, "elsewhere"), join(folder.root, "log", name));
    const stranger = "S".repeat(22);
    mkdirSync(join(folder.root, "log", stranger));
    for (let i = 1; i <= 300; i++)
      writeFileSync(join(folder.root, entryFile(stranger, i)), "{}");
    const reads: string[] = [];
    const counted: TeamFolder = {
      ...folder,
      read: (rel) => {
        reads.push(rel);
        return folder.read(rel);
      },
    };
    const rp = await replay(counted);
    expect(rp.notLogs).toEqual(["A".repeat(22), m.id, "notes"].sort());
    expect(rp.team.leaseHours).toBe(5);
    expect(reads.filter((r) => r.includes(stranger))).toEqual([]);
    expect(rp.rejected).toEqual([
      { author: stranger, seq: 1, reason: "noAuthor" },
    ]);
    expect(
      await appendTeamEntry(folder, admin, "lease-set", { hours: 6 }),
    ).toBe(3);
    // An entry that counted the stranger's files when it was written does not wait for them.
    const third = (await folder.read(entryFile(admin.id, 3)))!;
    const record = JSON.parse((JSON.parse(third) as { payload: string }).payload) as object;
    rmSync(join(folder.root, entryFile(admin.id, 3)));
    await folder.create(
      entryFile(admin.id, 3),
      JSON.stringify(
        await signEnvelope(admin, {
          ...record,
          deps: { [admin.id]: 2, [stranger]: 300 },
        }),
      ),
    );
    const later = await replay(folder);
    expect([later.team.leaseHours, later.pending]).toEqual([6, []]);
  });

  it("checks each kind's rule and the author's right", async () => {
    const { folder, admin } = await founded();
    const m = await newIdentity();
    const cases: [FullIdentity, string, unknown, string | undefined][] = [
      [admin, "lease-set", { hours: 2160 }, undefined],
      [admin, "lease-set", { hours: 2161 }, "badLease"],
      [admin, "lease-set", { hours: 0.5 }, "badLease"],
      [admin, "member-add", admitEntry(m, "Mo"), undefined],
      [m, "lease-set", { hours: 5 }, "noRight"],
      [admin, "member-update", { id: admin.id, admin: false }, "lastAdmin"],
      [admin, "member-remove", { id: admin.id }, "lastAdmin"],
      [admin, "area-create", { area: { id: "x", name: "X" } }, undefined],
      [
        admin,
        "area-create",
        { area: { id: "x", name: "Y" } },
        "badArea",
      ],
      [
        admin,
        "grant-set",
        { areaId: "x", subject: { kind: "member", id: m.id }, right: "own" },
        "badRight",
      ],
      [
        admin,
        "grant-set",
        { areaId: "x", subject: { kind: "team", id: m.id }, right: "read" },
        "badGrant",
      ],
      [
        admin,
        "group-set",
        { id: "g", name: "Design", memberIds: [m.id, m.id, "ghost"] },
        undefined,
      ],
      [
        admin,
        "grant-set",
        { areaId: "x", subject: { kind: "group", id: "g" }, right: "edit" },
        undefined,
      ],
      [
        admin,
        "grant-set",
        { areaId: "x", subject: { kind: "member", id: m.id }, right: "read" },
        undefined,
      ],
      [
        m,
        "content",
        { areaId: "x", itemId: "i", sealed: { data: "d" } },
        undefined,
      ],
      [
        m,
        "content",
        { areaId: "x", itemId: "", sealed: null },
        "badContent",
      ],
      [m, "area-update", { areaId: "x", name: "Z" }, "noRight"],
      [admin, "what", {}, "unknown"],
      [admin, "member-remove", { id: m.id }, undefined],
      [admin, "member-add", admitEntry(m, "Mo again"), "badMember"],
    ];
    const seqs: number[] = [];
    for (const [who, kind, data] of cases)
      seqs.push(await appendTeamEntry(folder, who, kind, data));
    // Replayed before the removal to see the group's right at work.
    const rp = await replay(folder);
    cases.forEach(([who, kind, , reason], i) =>
      expect(reasonOf(rp, who.id, seqs[i]), `${kind} #${i}`).toBe(reason),
    );
    expect(rp.team.leaseHours).toBe(2160);
    expect(rp.team.members.find((x) => x.id === admin.id)?.admin).toBe(true);
    expect(rp.team.members.find((x) => x.id === m.id)).toMatchObject({
      name: "Mo",
      removed: true,
    });
    expect(rp.team.groups[0].memberIds).toEqual([]);
    expect(rightOf(rp.team, m.id, "x")).toBeNull();
    expect(rp.content.x.i.author).toBe(m.id);
    const events = rp.events.filter((e) => e.kind === "lease-set");
    expect(events.map((e) => e.error ?? "ok")).toEqual([
      "ok",
      "badLease",
      "badLease",
      "noRight",
    ]);
  });

  it("gives a group's right to its members and names the groups", async () => {
    const { folder, admin } = await founded();
    const m = await newIdentity();
    await appendTeamEntry(folder, admin, "member-add", admitEntry(m, "Mo"));
    await appendTeamEntry(folder, admin, "area-create", {
      area: { id: "x", name: "X" },
    });
    await appendTeamEntry(folder, admin, "grant-set", {
      areaId: "x",
      subject: { kind: "member", id: m.id },
      right: "read",
    });
    await appendTeamEntry(folder, admin, "group-set", {
      id: "g",
      name: "Design",
      memberIds: [m.id],
    });
    await appendTeamEntry(folder, admin, "grant-set", {
      areaId: "x",
      subject: { kind: "group", id: "g" },
      right: "edit",
    });
    let rp = await replay(folder);
    expect(rightOf(rp.team, m.id, "x")).toBe("edit");
    expect(rightOf(rp.team, admin.id, "x")).toBe("manage");
    expect(rightViaGroups(rp.team, m.id, "x")).toEqual({
      right: "edit",
      groups: ["Design"],
    });
    await appendTeamEntry(folder, admin, "group-remove", { id: "g" });
    rp = await replay(folder);
    expect(rightOf(rp.team, m.id, "x")).toBe("read");
    expect(rp.team.grants).toHaveLength(1);
  });

  it("keeps entries waiting whose dependencies are not in the folder yet", async () => {
    const { folder, admin } = await founded();
    const m = await newIdentity();
    await appendTeamEntry(folder, admin, "member-add", admitEntry(m, "Mo"));
    await appendTeamEntry(folder, admin, "lease-set", { hours: 30 });
    await appendTeamEntry(folder, m, "lease-set", { hours: 40 });
    await appendTeamEntry(folder, m, "lease-set", { hours: 50 });
    const files = await snapshot(folder);
    files.delete(entryFile(admin.id, 2));
    const rp = (await replayTeamLog(memoryFolder(files)))!;
    expect(rp.pending).toEqual([
      { author: m.id, seq: 1, reason: "waiting" },
      { author: m.id, seq: 2, reason: "waiting" },
    ]);
  });

  it("rejects content written concurrently with the loss of the right, whichever id sorts first", async () => {
    const ids = (
      await Promise.all([0, 1, 2, 3, 4].map(() => newIdentity()))
    ).sort((a, b) => (a.id < b.id ? -1 : 1));
    const admin = ids[2];
    for (const m of [ids[0], ids[4]]) {
      const folder = fresh();
      await writeTeamRecord(folder, admin, "Team", "t1");
      await appendTeamEntry(folder, admin, "member-add", admitEntry(m, "Mo"));
      await appendTeamEntry(folder, admin, "area-create", {
        area: { id: "x", name: "X" },
      });
      await appendTeamEntry(folder, admin, "grant-set", {
        areaId: "x",
        subject: { kind: "member", id: m.id },
        right: "edit",
      });
      const sealed = { gen: 1, iv: "", data: "d" };
      await appendTeamEntry(folder, m, "content", {
        areaId: "x",
        itemId: "before",
        sealed,
      });
      const revoke = await appendTeamEntry(folder, admin, "grant-set", {
        areaId: "x",
        subject: { kind: "member", id: m.id },
        right: "read",
      });
      // m has not received the revocation yet.
      await appendTeamEntry(
        without(folder, new Set([entryFile(admin.id, revoke)])),
        m,
        "content",
        {
          areaId: "x",
          itemId: "during",
          sealed,
        },
      );
      const rp = await replay(folder);
      expect(reasonOf(rp, m.id, 1)).toBeUndefined();
      expect(reasonOf(rp, m.id, 2)).toBe(
        "concurrent",
      );
      expect(Object.keys(rp.content.x)).toEqual(["before"]);
      expect(
        rp.events.find((e) => e.author === m.id && e.seq === 2)?.error,
      ).toBe("concurrent");
    }
  });

  it("replays alike whatever order the files arrive and are listed in", async () => {
    const { folder, admin } = await founded();
    const b = await newIdentity();
    const c = await newIdentity();
    await appendTeamEntry(folder, admin, "member-add", admitEntry(b, "Bea"));
    await appendTeamEntry(folder, admin, "member-add", admitEntry(c, "Cem"));
    await appendTeamEntry(folder, admin, "area-create", {
      area: { id: "x", name: "X" },
    });
    for (const who of [b, c])
      await appendTeamEntry(folder, admin, "grant-set", {
        areaId: "x",
        subject: { kind: "member", id: who.id },
        right: "edit",
      });
    const sealed = { gen: 1, iv: "", data: "d" };
    await appendTeamEntry(folder, b, "content", {
      areaId: "x",
      itemId: "b1",
      sealed,
    });
    const revoke = await appendTeamEntry(folder, admin, "grant-set", {
      areaId: "x",
      subject: { kind: "member", id: c.id },
      right: null,
    });
    const stale = without(folder, new Set([entryFile(admin.id, revoke)]));
    await appendTeamEntry(stale, c, "content", {
      areaId: "x",
      itemId: "c1",
      sealed,
    });
    await appendTeamEntry(folder, b, "content", {
      areaId: "x",
      itemId: "b2",
      sealed,
    });
    await appendTeamEntry(folder, admin, "member-update", {
      id: b.id,
      name: "Bea B.",
    });

    const files = await snapshot(folder);
    const reference = JSON.stringify(await replay(folder));
    expect(jsonObject(reference).rejected).toHaveLength(1);
    for (let seed = 1; seed <= 200; seed++) {
      const shuffle = seeded(seed);
      // Some of the files have arrived: whatever the replay gives is consistent, never a failure.
      const arrived = new Map(
        shuffle([...files]).slice(0, 1 + (seed % files.size)),
      );
      arrived.set("team.json", files.get("team.json")!);
      const partial = await replayTeamLog(memoryFolder(arrived, shuffle));
      expect(partial).not.toBeNull();
      expect(
        JSON.stringify(await replayTeamLog(memoryFolder(files, shuffle))),
      ).toBe(reference);
    }
  }, 60_000);

  it("counts the lease from the last refresh", () => {
    const h = 3_600_000;
    expect(leaseExpired(0, 24 * h, 24)).toBe(false);
    expect(leaseExpired(0, 24 * h + 1, 24)).toBe(true);
    expect(leaseExpired(undefined, 0, 24)).toBe(true);
    expect(leaseExpired(NaN, 0, 24)).toBe(true);
    // A refresh stamped while the clock was ahead does not keep the lease open.
    const now = 1_000 * 24 * h;
    expect(leaseExpired(now + 30 * 24 * h, now, 24)).toBe(true);
    expect(leaseExpired(now + 60_000, now, 24)).toBe(false);
  });
});
