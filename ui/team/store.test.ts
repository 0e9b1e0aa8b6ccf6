// @vitest-environment node
// The team store on two simulated devices sharing one real temporary folder: creating, joining, admission,
// keychain and password protection, a swapped founder, a missing keychain entry, legacy keys and the lease.
import { readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { translate } from "../platform/texts";
import { onToast } from "../platform/pageDialogs";
import { newIdentity, publicOf, sha256 } from "./crypto";
import { writeItem } from "./ops";
import { writeTeamRecord } from "./records";
import { TEAM_FILE, TEAM_OWN_FILE, readConfig, useTeamStore } from "./store";
import { Device, boot } from "../testing/teamDevice";
import { diskFolder } from "./testFolder";
import type { DiskFolder } from "./testFolder";

let folder: DiskFolder;
let toasts: string[];
let stopToasts: () => void;
const store = () => useTeamStore.getState();

beforeEach(() => {
  folder = diskFolder();
  toasts = [];
  stopToasts = onToast((t) => toasts.push(t.msg));
});
afterEach(() => {
  stopToasts();
  folder.remove();
});

const PASSWORD = "correct horse battery";

describe("team store", () => {
  it("takes a colleague from joining through admission to membership", async () => {
    const a = new Device(folder, new Map());
    const b = new Device(folder, null);
    await boot(a);
    expect(
      await store().create(folder.root, " Docs ", " Ada ", undefined),
    ).toBe(true);
    expect(store().status).toBe("member");
    const aId = store().cfg!.identity.id;
    expect(JSON.stringify(a.stored(TEAM_FILE))).not.toContain('"d"');
    expect(a.keychain!.has(aId)).toBe(true);

    await boot(b);
    expect(store().status).toBe("none");
    expect(await store().join(folder.root, "Bea", "too short")).toBe(false);
    expect(await store().join(folder.root, "Bea", PASSWORD)).toBe(true);
    expect(store().status).toBe("waiting");
    const bCfg = b.stored(TEAM_FILE) as {
      protect: { kind: string };
      identity: object;
    };
    expect(bCfg.protect.kind).toBe("password");
    expect(Object.keys(bCfg.identity)).toEqual(["id", "sign", "box"]);
    expect(JSON.stringify(bCfg)).not.toContain(PASSWORD);

    await boot(a);
    expect(store().pending.map((r) => r.name)).toEqual(["Bea"]);
    await store().approve(store().pending[0]);
    expect(store().rp!.team.members.map((m) => [m.name, !!m.admin])).toEqual([
      ["Ada", true],
      ["Bea", false],
    ]);
    await store().createArea("Shared");
    expect(store().ring).toHaveLength(1);

    await boot(b);
    expect(store().status).toBe("locked");
    expect(await store().unlock("wrong password!!")).toBe(false);
    expect(toasts.at(-1)).toBe(translate("team.err.passwordWrong"));
    expect(await store().unlock(PASSWORD)).toBe(true);
    expect(store().status).toBe("member");
    store().lock();
    expect([store().status, store().me, store().rp]).toEqual([
      "locked",
      null,
      null,
    ]);

    // A second create in the same folder: refused before any key is stored.
    const eve = new Device(folder, new Map());
    await boot(eve);
    const kc = eve.keychain!;
    expect(await store().create(folder.root, "Other", "Eve")).toBe(false);
    expect(toasts.at(-1)).toBe(translate("team.err.exists"));
    expect(kc.size).toBe(0);
    expect(aId).toBeTruthy();
  }, 30_000);

  it("distrusts a folder whose founder changed and reports a lost keychain entry", async () => {
    const a = new Device(folder, new Map());
    await boot(a);
    await store().create(folder.root, "Docs", "Ada");
    const id = store().cfg!.identity.id;
    await boot(a);
    expect(store().status).toBe("member");

    // Someone empties the folder and puts a team record of their own there: the device holds to the
    // team it joined and leaves its record beside the stranger's.
    const record = readFileSync(join(folder.root, "team.json"), "utf8");
    folder.remove();
    const other = await newIdentity();
    await writeTeamRecord(folder, other, "Docs", "t2");
    await store().refresh();
    expect([store().status, store().error]).toEqual(["member", ""]);
    expect(readFileSync(join(folder.root, "kept", "record", "0.json"), "utf8")).toBe(record);

    // A device that kept nothing of the team trusts no stranger's record.
    rmSync(join(folder.root, "kept"), { recursive: true });
    a.disk.delete(TEAM_OWN_FILE);
    await boot(a);
    expect([store().status, store().error]).toEqual([
      "error",
      translate("team.err.untrusted"),
    ]);

    a.keychain!.delete(id);
    await boot(a);
    expect(store().status).toBe("error");
    expect(store().error).toBe(translate("team.err.keychain"));
    await store().leave();
    expect([store().status, a.stored(TEAM_FILE)]).toEqual(["none", null]);
  });

  it("keeps legacy keys unwritten until protected, and the view only within the lease", async () => {
    const a = new Device(folder, null);
    const me = await newIdentity();
    await writeTeamRecord(folder, me, "Docs", "t1", "Ada");
    const legacy = {
      root: folder.root,
      identity: me,
      myName: "Ada",
      creator: me.id,
    };
    a.disk.set(TEAM_FILE, { state: legacy });
    await boot(a);
    expect(store().status).toBe("protect");
    expect(a.log.filter((l) => l.startsWith("save"))).toEqual([]);
    expect(await store().protectLegacy(PASSWORD)).toBe(true);
    expect(store().status).toBe("member");
    const saved = a.stored(TEAM_FILE) as {
      identity: object;
      protect: { kind: string };
    };
    expect(saved.identity).toEqual(publicOf(me));
    expect(saved.protect.kind).toBe("password");

    // Unreachable within the lease: the view stays with the error; beyond it, the content goes.
    a.offline = true;
    await store().refresh();
    expect([store().status, !!store().rp, store().error]).toEqual([
      "member",
      true,
      "Ordner nicht gefunden",
    ]);
    useTeamStore.setState({
      cfg: { ...store().cfg!, lastSync: Date.now() - 25 * 3_600_000 },
    });
    await store().refresh();
    expect([store().status, store().rp]).toEqual(["error", null]);
  }, 30_000);

  it("puts back the own entries the folder lost, after a restart too, and a removed device stays out", async () => {
    const a = new Device(folder, new Map());
    const b = new Device(folder, null);
    // A kept-texts file of another shape is copied aside, not written over.
    a.disk.set(TEAM_OWN_FILE, { state: { member: 7 } });
    await boot(a);
    await store().create(folder.root, "Docs", "Ada");
    const aId = store().cfg!.identity.id;
    await boot(b);
    await store().join(folder.root, "Bea", PASSWORD);
    const bId = store().cfg!.identity.id;
    await boot(a);
    await store().approve(store().pending[0]);
    await store().createArea("Shared");
    expect(a.stored(`${TEAM_OWN_FILE}.orig`)).toEqual({ member: 7 });
    expect(a.stored(TEAM_OWN_FILE)).toMatchObject({ member: aId });
    const areaId = store().rp!.team.areas[0].id;
    await store().grant(areaId, { kind: "member", id: bId }, "read");
    const before = store().rp!.tips[aId];
    await store().removeMember(bId);
    const saved = store().cfg!.accepted!;
    expect(saved.heads[aId].seq).toBeGreaterThan(before);
    expect(saved.keyGens[areaId]).toBe(2);
    // The removed device holds to what it saw.
    await boot(b);
    await store().unlock(PASSWORD);
    expect(store().status).toBe("removed");
    expect(store().cfg!.accepted!.heads[aId]).toEqual(saved.heads[aId]);

    // The removed member deletes what the removal wrote: the admin's device puts the files back.
    const file = (seq: number) =>
      join(folder.root, "log", aId, `${String(seq).padStart(8, "0")}.json`);
    const lost = new Map<number, string>();
    for (let seq = before + 1; seq <= saved.heads[aId].seq; seq++) {
      lost.set(seq, readFileSync(file(seq), "utf8"));
      rmSync(file(seq));
    }
    await boot(a);
    expect([store().status, store().rolledBack]).toEqual(["member", []]);
    for (const [seq, text] of lost) expect(readFileSync(file(seq), "utf8")).toBe(text);

    // Junk where the removal was: the removed device holds to the removal it kept, the admin's device
    // leaves the very text as a copy beside the junk, and a device that never saw it reads the copy.
    const first = before + 1;
    writeFileSync(file(first), "{}");
    await boot(b);
    await store().unlock(PASSWORD);
    expect(store().status).toBe("removed");
    await boot(a);
    expect([store().status, store().rolledBack]).toEqual(["member", []]);
    expect(store().rp!.team.members.find((m) => m.id === bId)?.removed).toBe(true);
    const copies = readdirSync(join(folder.root, "kept", aId));
    expect(copies.map((n) => readFileSync(join(folder.root, "kept", aId, n), "utf8"))).toEqual([
      lost.get(first),
    ]);
    const payloadAt = (seq: number) =>
      JSON.parse(
        (JSON.parse(readFileSync(file(seq), "utf8")) as { payload: string })
          .payload,
      ) as { data: { sealed: { gen: number } } };

    // The admin's device goes on: new content under the newest generation, and a new join request.
    await boot(a);
    await store().guard((f, me) =>
      writeItem(f, me, store().ring, areaId, "blk-after", "after"),
    );
    const slot = store().rp!.content[areaId]["blk-after"];
    expect(payloadAt(slot.seq).data.sealed.gen).toBe(2);
    await boot(new Device(folder, new Map()));
    await store().join(folder.root, "Dan", PASSWORD);
    await boot(a);
    expect(store().pending.map((r) => r.name)).toEqual(["Dan"]);
    expect(store().cfg!.accepted!.heads[aId]).toEqual({
      seq: slot.seq,
      digest: await sha256(readFileSync(file(slot.seq), "utf8")),
    });
  }, 30_000);

  it("reads a configuration written before the accepted record, and drops malformed parts of one", () => {
    const cfg = {
      root: "/t",
      identity: { id: "A".repeat(22), sign: "s", box: "b" },
      protect: { kind: "keychain" },
      myName: "Ada",
      creator: "A".repeat(22),
    };
    expect(readConfig(cfg)?.cfg.accepted).toBeUndefined();
    const digest = "d".repeat(43);
    const read = readConfig({
      ...cfg,
      accepted: {
        heads: {
          ["A".repeat(22)]: { seq: 3, digest },
          bad: { seq: 0, digest },
          "a/b": { seq: 1, digest },
          other: { seq: 2, digest: "short" },
        },
        keyGens: { x: 2, y: 1.5, z: "3" },
      },
    });
    expect(read?.cfg.accepted).toEqual({
      heads: { ["A".repeat(22)]: { seq: 3, digest } },
      keyGens: { x: 2 },
    });
    // A field of another type is read as absent and marked, so that the file is kept aside.
    expect(readConfig(cfg)?.mended).toBeUndefined();
    for (const wrong of [{ myName: 5 }, { adopted: [] }, { lastSync: "x" }, { accepted: "junk" }])
      expect(readConfig({ ...cfg, ...wrong })?.mended, JSON.stringify(wrong)).toBe(true);
  });
});
