// @vitest-environment node
// The team store on two simulated devices sharing one real temporary folder: creating, joining, admission,
// keychain and password protection, a swapped founder, a missing keychain entry, legacy keys and the lease.
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { translate } from "../platform/texts";
import { onToast } from "../platform/pageDialogs";
import { newIdentity, publicOf, sha256 } from "./crypto";
import { writeItem } from "./ops";
import { writeTeamRecord } from "./records";
import { TEAM_FILE, TEAM_OWN_FILE, readConfig, useTeamStore } from "./store";
import { diskFolder } from "./testFolder";
import type { DiskFolder } from "./testFolder";

/** One device: its store files, its keychain (none when null) and the shared team folder. */
class Device extends FakeShell {
  constructor(
    readonly folder: DiskFolder,
    readonly keychain: Map<string, string> | null,
  ) {
    super();
  }
  offline = false;
  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const a = args as Record<string, string>;
    const at = (rel: string) => {
      if (this.offline) throw "Ordner nicht gefunden";
      if (a.root !== this.folder.root)
        throw "Dieser Ordner wurde nicht im Ordnerdialog gewählt";
      return rel;
    };
    switch (cmd) {
      case "team_dir_list":
        return (await this.folder.list(at(a.rel))) as T;
      case "team_file_read":
        return (await this.folder.read(at(a.rel))) as T;
      case "team_file_create":
        await this.folder
          .create(at(a.rel), a.text)
          .catch((e: Error) => Promise.reject(e.message));
        return null as T;
      case "keychain_available":
        return (this.keychain !== null) as T;
      case "keychain_set":
        if (!this.keychain) throw "no secret service";
        this.keychain.set(a.id, a.secret);
        return null as T;
      case "keychain_get":
        return (this.keychain?.get(a.id) ?? null) as T;
      case "keychain_delete":
        this.keychain?.delete(a.id);
        return null as T;
    }
    return super.invoke<T>(cmd, args);
  }
}

const g = globalThis as unknown as { window: { __VELLICOR_IPC__?: unknown } };
g.window ??= {} as never;
let folder: DiskFolder;
let toasts: string[];
let stopToasts: () => void;
const store = () => useTeamStore.getState();

/** Starts the page afresh on a device, as a new program start does. */
async function boot(d: Device) {
  g.window.__VELLICOR_IPC__ = d;
  useTeamStore.setState({
    cfg: null,
    me: null,
    rp: null,
    status: "none",
    busy: false,
    keychain: null,
    error: "",
    rolledBack: [],
  });
  await store().init();
}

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
    await boot(new Device(folder, new Map()));
    const kc = (g.window.__VELLICOR_IPC__ as Device).keychain!;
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

    // Someone replaces the team record with one of their own.
    folder.remove();
    const other = await newIdentity();
    await writeTeamRecord(folder, other, "Docs", "t2");
    await store().refresh();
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

    // Junk where the removal was: republished past it, on the next start, and the removed device
    // refuses the cut folder until then and is out again after.
    const first = before + 1;
    writeFileSync(file(first), "{}");
    await boot(b);
    await store().unlock(PASSWORD);
    expect(store().status).toBe("error");
    await boot(a);
    expect([store().status, store().rolledBack]).toEqual(["member", []]);
    expect(store().rp!.team.members.find((m) => m.id === bId)?.removed).toBe(true);
    const redone = saved.heads[aId].seq + 1;
    const payloadAt = (seq: number) =>
      JSON.parse(
        (JSON.parse(readFileSync(file(seq), "utf8")) as { payload: string })
          .payload,
      ) as {
        kind: string;
        redo?: { seq: number };
        data: { sealed: { gen: number } };
      };
    expect(payloadAt(redone)).toMatchObject({
      kind: "member-remove",
      redo: { seq: first },
    });
    await boot(b);
    await store().unlock(PASSWORD);
    expect(store().status).toBe("removed");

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
  });
});
