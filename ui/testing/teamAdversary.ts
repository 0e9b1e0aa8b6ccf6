// A model of a team under attack: honest devices running the real store over one shared folder, and one
// hostile member with its own keys who may change any file of the folder, sign whatever it likes and
// tamper with a closed device's store files. After the hostile member stops and every honest device has
// refreshed, the checks below say which promises of the protocol broke.
import { newIdentity, parseEnvelope, publicOf, sha256, signEnvelope } from "../team/crypto";
import type { FullIdentity, PublicIdentity } from "../team/crypto";
import { writeItem } from "../team/ops";
import { writeJoinRequest } from "../team/records";
import { TEAM_FILE, TEAM_OWN_FILE, useTeamStore } from "../team/store";
import { Device, boot } from "./teamDevice";
import { sharedFolder } from "../team/testFolder";
import type { SharedFolder } from "../team/testFolder";
import type { Replay } from "../team/log";
import { verifyRaw } from "../team/verifyRaw";

export const ROOT = "/shared/team";
const store = () => useTeamStore.getState();

export type HonestOp =
  | { op: "refresh" }
  | { op: "write"; area: "S" | "X"; item: number; text: string }
  | { op: "delete"; item: number }
  | { op: "remove"; target: number }
  | { op: "grant"; target: number; area: "S" | "X"; right: "read" | "edit" | "manage" | null }
  | { op: "admin"; target: number; admin: boolean }
  | { op: "approve" }
  | { op: "join" };

export type Step =
  | { who: "honest"; device: number; act: HonestOp; crashAfter: number | null }
  | { who: "hostile"; act: HostileOp };

export type HostileOp =
  | {
      op: "entry";
      seq: "next" | "same" | "far" | number;
      prev: "chain" | "null" | "other";
      deps: "none" | "far" | "all" | "admin-far";
      kind: string;
      data: number;
      /** Names the entry at its number as the one it republishes. */
      redo: boolean;
    }
  | { op: "delete"; pick: number }
  | { op: "rename"; pick: number; to: number }
  | { op: "truncate"; pick: number; keep: number }
  | { op: "copy"; pick: number; to: number }
  | { op: "putBack"; pick: number }
  | { op: "junk"; to: number }
  | { op: "spoil"; device: number; how: "delete" | "junk" | "truncate" }
  | { op: "store"; device: number; file: "own" | "cfg"; how: number };

/** What honest devices set out to do: every honest signature must stand for one of these. */
interface Intent {
  author: string;
  kind: string;
  key: string;
}

/** Who takes part in a run: what its cached set-up and its world share. */
interface Cast {
  ids: string[];
  hostile: FullIdentity;
  mallory: FullIdentity;
  areas: { S: string; X: string };
  intents: Intent[];
  /** The honest devices of the run, the last of them a later joiner when there are three or more. */
  honest: number;
}

interface Setup extends Cast {
  folder: Map<string, string>;
  history: [string, string][];
  disks: Map<string, unknown>[];
  keychains: Map<string, string>[];
}

export interface World extends Cast {
  folder: SharedFolder;
  devices: Device[];
  late: boolean;
  /** Honest content writes each device saw take effect, by area and item: never to be lost. */
  written: { device: number; area: string; item: string; text: string }[];
  /** The honest removals that took effect where they were written, and the key generations then. */
  removals: { id: string; by: string; gens: Record<string, number>; before: Set<string>; text: string }[];
}

const setups = new Map<string, Promise<Setup>>();
const intentKey = (kind: string, data: unknown): string => {
  const d = (data ?? {}) as Record<string, unknown>;
  switch (kind) {
    case "member-add":
      return String((d.identity as { id?: string } | undefined)?.id);
    case "member-update":
      return `${String(d.id)}|${String(d.admin)}|${String(d.name)}`;
    case "member-remove":
      return String(d.id);
    case "grant-set":
      return JSON.stringify([d.areaId, d.subject, d.right]);
    case "content":
      return `${String(d.areaId)}|${String(d.itemId)}|${d.sealed === null}`;
    case "area-create":
      return String((d.area as { id?: string } | undefined)?.id);
    default:
      return "";
  }
};
const intend = (intents: Intent[], author: string, kind: string, data: unknown) =>
  intents.push({ author, kind, key: intentKey(kind, data) });

/** The founder, the members admitted at the start and the hostile one; built once per shape and copied. */
async function buildSetup(honest: number, twoAdmins: boolean): Promise<Setup> {
  const folder = sharedFolder();
  const keychains = Array.from({ length: honest }, () => new Map<string, string>());
  const devices = keychains.map((k) => new Device(folder, k, ROOT));
  const intents: Intent[] = [];
  await boot(devices[0]);
  await store().create(ROOT, "Team", "Dev0");
  const ids = [store().cfg!.identity.id];
  const early = honest >= 3 ? honest - 1 : honest;
  for (let i = 1; i < early; i++) {
    await boot(devices[i]);
    await store().join(ROOT, `Dev${i}`);
    ids.push(store().cfg!.identity.id);
  }
  const hostile = await newIdentity();
  const mallory = await newIdentity();
  await writeJoinRequest(folder, hostile, "Mallet");
  await boot(devices[0]);
  for (const r of [...store().pending]) {
    const admin = twoAdmins && r.identity.id === ids[1];
    intend(intents, ids[0], "member-add", { identity: r.identity });
    await store().approve(r, admin);
  }
  await store().createArea("Shared");
  const S = store().rp!.team.areas[0].id;
  await store().createArea("Hostile's");
  const X = store().rp!.team.areas[1].id;
  intend(intents, ids[0], "area-create", { area: { id: S } });
  intend(intents, ids[0], "area-create", { area: { id: X } });
  const grants: [string, string, "read" | "edit"][] = [
    ...ids.slice(1).map((id) => [S, id, "edit"] as [string, string, "edit"]),
    [S, hostile.id, "read"],
    [X, hostile.id, "edit"],
  ];
  for (const [area, id, right] of grants) {
    const subject = { kind: "member" as const, id };
    intend(intents, ids[0], "grant-set", { areaId: area, subject, right });
    await store().grant(area, subject, right);
  }
  for (let i = 1; i < early; i++) await boot(devices[i]);
  if (honest >= 3) ids.push("");
  return {
    folder: new Map(folder.files),
    history: [...folder.history],
    disks: devices.map((d) => structuredClone(new Map(d.disk))),
    keychains: keychains.map((k) => new Map(k)),
    ids,
    hostile,
    mallory,
    areas: { S, X },
    intents,
    honest,
  };
}

export async function newWorld(honest: number, twoAdmins: boolean): Promise<World> {
  const key = `${honest}|${twoAdmins}`;
  if (!setups.has(key)) setups.set(key, buildSetup(honest, twoAdmins));
  const s = await setups.get(key)!;
  const folder = sharedFolder();
  for (const [k, v] of s.folder) folder.files.set(k, v);
  folder.history.push(...s.history);
  const devices = s.disks.map((disk, i) => {
    const d = new Device(folder, new Map(s.keychains[i]), ROOT);
    d.disk = structuredClone(disk) as Device["disk"];
    return d;
  });
  return {
    folder,
    devices,
    ids: [...s.ids],
    hostile: s.hostile,
    mallory: s.mallory,
    areas: s.areas,
    intents: [...s.intents],
    honest: s.honest,
    late: s.honest >= 3,
    written: [],
    removals: [],
  };
}

// ---- honest steps ----

/** The member a step names: the honest devices first, then the hostile member. */
const targetId = (w: World, n: number) => {
  const all = [...w.ids.filter(Boolean), w.hostile.id];
  return all[n % all.length];
};

async function honestStep(w: World, i: number, act: HonestOp) {
  const d = w.devices[i];
  const me = () => store().cfg?.identity.id ?? "";
  if (act.op === "join") {
    if (!w.late || i !== w.honest - 1 || w.ids[i]) return;
    await boot(d);
    if (store().cfg) return;
    await store().join(ROOT, `Dev${i}`);
    w.ids[i] = store().cfg?.identity.id ?? "";
    return;
  }
  if (!w.ids[i]) return;
  await boot(d);
  const s = store();
  if (s.status !== "member" || !s.rp || !s.me) return;
  const rp = s.rp;
  const admin = !!rp.team.members.find((m) => m.id === me())?.admin;
  const area = (a: "S" | "X") => w.areas[a];
  switch (act.op) {
    case "refresh":
      return;
    case "write": {
      const itemId = `item-${act.item}`;
      intend(w.intents, me(), "content", { areaId: area(act.area), itemId, sealed: {} });
      await s.guard((f, m) => writeItem(f, m, store().ring, area(act.area), itemId, act.text));
      const slot = store().rp?.content[area(act.area)]?.[itemId];
      const text = slot && store().rp?.own?.get(slot.seq);
      if (act.area === "S" && slot?.author === me() && slot.sealed && text)
        w.written.push({ device: i, area: area(act.area), item: itemId, text });
      return;
    }
    case "delete": {
      const itemId = `item-${act.item}`;
      intend(w.intents, me(), "content", { areaId: area("S"), itemId, sealed: null });
      await s.removeBlock(area("S"), itemId);
      return;
    }
    case "remove": {
      const id = targetId(w, act.target);
      if (!admin || id === me()) return;
      const target = rp.team.members.find((m) => m.id === id);
      if (!target || target.removed) return;
      const was = areaGens(rp);
      intend(w.intents, me(), "member-remove", { id });
      await s.removeMember(id);
      const after = store().rp;
      if (after?.team.members.find((m) => m.id === id)?.removed) {
        // The generations the removal rotated to: none of them may reach the removed member.
        const now = areaGens(after);
        const gens = Object.fromEntries(Object.entries(now).filter(([a, g]) => g > (was[a] ?? 0)));
        const text = [...(after.own?.values() ?? [])].find((t) => {
          const r = parseEnvelope(t)?.payload as { kind?: string; data?: { id?: string } } | undefined;
          return r?.kind === "member-remove" && r.data?.id === id;
        });
        if (text) w.removals.push({ id, by: me(), gens, before: signedBefore(w, id), text });
      }
      return;
    }
    case "grant": {
      const id = targetId(w, act.target);
      if (!rp.team.members.some((m) => m.id === id && !m.removed)) return;
      const subject = { kind: "member" as const, id };
      intend(w.intents, me(), "grant-set", { areaId: area(act.area), subject, right: act.right });
      await s.grant(area(act.area), subject, act.right);
      return;
    }
    case "admin": {
      const id = targetId(w, act.target);
      // An honest admin does not make the hostile member an admin.
      if (!admin || id === w.hostile.id || id === me()) return;
      if (!rp.team.members.some((m) => m.id === id && !m.removed)) return;
      intend(w.intents, me(), "member-update", { id, admin: act.admin });
      await s.setAdmin(id, act.admin);
      return;
    }
    case "approve": {
      const r = s.pending.find((p) => w.ids.includes(p.identity.id));
      if (!admin || !r) return;
      intend(w.intents, me(), "member-add", { identity: r.identity });
      await s.approve(r);
      return;
    }
  }
}

/** What the member had written by now, as number, kind and data. */
function signedBefore(w: World, id: string): Set<string> {
  const out = new Set<string>();
  for (const [, text] of w.folder.history) {
    const p = parseEnvelope(text);
    const r = p?.payload as { seq?: unknown; kind?: unknown; data?: unknown } | undefined;
    if (p?.env.author === id && r) out.add(JSON.stringify([r.seq, r.kind, r.data]));
  }
  return out;
}

/** The newest key generation of each area. */
function areaGens(rp: Replay): Record<string, number> {
  const out: Record<string, number> = {};
  for (const k of rp.keys)
    if (Number.isInteger(k.gen)) out[k.areaId] = Math.max(out[k.areaId] ?? 0, k.gen);
  return out;
}

// ---- hostile steps ----

const KINDS = [
  "member-add",
  "member-update",
  "member-remove",
  "group-set",
  "group-remove",
  "area-create",
  "area-update",
  "grant-set",
  "lease-set",
  "keys",
  "content",
  "bogus",
];
export const HOSTILE_KINDS = KINDS;
export const HOSTILE_OPS = ["entry", "delete", "rename", "truncate", "copy", "putBack", "junk", "store", "spoil"];

const seqName = (seq: number) => `${String(seq).padStart(8, "0")}.json`;

function hostileData(w: World, kind: string, n: number): unknown {
  const victim = targetId(w, n);
  const area = n % 2 ? w.areas.S : w.areas.X;
  switch (kind) {
    case "member-add":
      return { identity: publicOf(w.mallory), name: "Mallory", admin: true };
    case "member-update":
      return { id: n % 3 ? w.hostile.id : victim, admin: n % 3 !== 2 };
    case "member-remove":
      return { id: victim };
    case "grant-set":
      return { areaId: area, subject: { kind: "member", id: w.hostile.id }, right: "manage" };
    case "content":
      return { areaId: area, itemId: `item-${n % 3}`, sealed: n % 4 ? { gen: 1, iv: "AAAA", data: "AAAA" } : null };
    case "keys":
      return { areaId: area, gen: 99, wrapped: [] };
    case "lease-set":
      return { hours: 2160 };
    case "area-create":
      return { area: { id: `x-${n}`, name: "Planted" } };
    case "group-set":
      return { id: "g", name: "G", memberIds: [w.hostile.id] };
    default:
      return { n };
  }
}

/** The number of the hostile member's last entry in the folder, and the digest of the one at a number. */
function hostileLog(w: World) {
  const prefix = `log/${w.hostile.id}/`;
  const seqs = [...w.folder.files.keys()]
    .filter((k) => k.startsWith(prefix))
    .map((k) => Number(k.slice(prefix.length, prefix.length + 8)))
    .filter((n) => Number.isSafeInteger(n) && n < 99_999_999);
  const top = seqs.length ? Math.max(...seqs) : 0;
  const digestAt = async (seq: number) => {
    const text = w.folder.files.get(prefix + seqName(seq));
    return text ? sha256(text) : null;
  };
  return { top, digestAt };
}

/** The paths a hostile step may aim at: every log's next numbers, the team record, the requests. */
function targets(w: World): string[] {
  const out = ["team.json", `join/${w.hostile.id}.json`];
  for (const id of [...w.ids.filter(Boolean), w.hostile.id]) {
    const prefix = `log/${id}/`;
    const n = [...w.folder.files.keys()].filter((k) => k.startsWith(prefix)).length;
    for (let s = Math.max(1, n - 1); s <= n + 2; s++) out.push(prefix + seqName(s));
  }
  return out;
}

async function hostileStep(w: World, act: HostileOp) {
  const f = w.folder;
  const files = [...f.files.keys()].sort();
  const pick = (n: number) => files[n % files.length];
  const to = (n: number) => {
    const t = targets(w);
    return t[n % t.length];
  };
  switch (act.op) {
    case "entry": {
      const log = hostileLog(w);
      const seq =
        act.seq === "next" ? log.top + 1 : act.seq === "same" ? Math.max(1, log.top) : act.seq === "far" ? 99_999_999 : act.seq;
      const prev = act.prev === "chain" ? await log.digestAt(seq - 1) : act.prev === "null" ? null : "x".repeat(43);
      const everyone = Object.fromEntries(
        [...w.ids.filter(Boolean), w.hostile.id].map((id) => [id, act.deps === "all" ? 1 : 99_999_999]),
      );
      const deps =
        act.deps === "none" ? {} : act.deps === "admin-far" ? { [w.ids[0]]: 99_999_999 } : everyone;
      const old = w.folder.files.get(`log/${w.hostile.id}/${seqName(seq)}`);
      const redo = act.redo && old ? { redo: { seq, digest: await sha256(old) } } : {};
      const data = hostileData(w, act.kind, act.data);
      const record = { seq, prev, deps, kind: act.kind, data, at: 1, ...redo };
      const path = `log/${w.hostile.id}/${seqName(seq)}`;
      f.put(path, JSON.stringify(await signEnvelope(w.hostile, record)));
      return;
    }
    case "delete":
      if (files.length) f.drop(pick(act.pick));
      return;
    case "rename": {
      if (!files.length) return;
      const from = pick(act.pick);
      const text = f.files.get(from)!;
      f.drop(from);
      f.put(to(act.to), text);
      return;
    }
    case "truncate": {
      if (!files.length) return;
      const p = pick(act.pick);
      const text = f.files.get(p)!;
      f.put(p, text.slice(0, Math.floor((text.length * (act.keep % 100)) / 100)));
      return;
    }
    case "copy":
      if (files.length) f.put(to(act.to), f.files.get(pick(act.pick))!);
      return;
    case "putBack": {
      const [path, text] = f.history[act.pick % f.history.length];
      f.put(path, text);
      return;
    }
    case "junk":
      f.put(to(act.to), act.to % 2 ? "{}" : "not json");
      return;
    case "store":
      await tamper(w, act.device % w.honest, act.file, act.how);
      return;
    case "spoil": {
      // A member's last entry in the folder: an honest device's, or, past them, the hostile member's own.
      const all = [...w.ids.slice(0, w.honest), w.hostile.id];
      const id = all[act.device % all.length];
      const last = files.filter((k) => k.startsWith(`log/${id}/`)).at(-1);
      if (!id || !last) return;
      if (act.how === "delete") f.drop(last);
      else f.put(last, act.how === "junk" ? "{}" : f.files.get(last)!.slice(0, 10));
      return;
    }
  }
}

/** Changes a closed device's store file: removed, junk, another device's, or with a forged text added. */
async function tamper(w: World, i: number, file: "own" | "cfg", how: number) {
  const d = w.devices[i];
  const victim = w.ids[i];
  if (file === "own") {
    const name = TEAM_OWN_FILE;
    const other = w.devices[(i + 1) % w.honest].disk.get(name);
    switch (how % 5) {
      case 0:
        d.disk.delete(name);
        return;
      case 1:
        d.disk.set(name, { state: { member: 7, entries: "x" } });
        return;
      case 2:
        if (other) d.disk.set(name, structuredClone(other));
        return;
      default: {
        // A text naming the device as author, its signature the hostile member's.
        if (!victim) return;
        const env = await signEnvelope(w.hostile, {
          seq: 1 + (how % 7),
          prev: null,
          deps: {},
          kind: "member-add",
          data: { identity: publicOf(w.mallory), name: "Mallory", admin: true },
          at: 1,
        });
        const forged = JSON.stringify({ ...env, author: victim });
        const held = (d.disk.get(name)?.state ?? {}) as { entries?: unknown[] };
        const entries = Array.isArray(held.entries) ? held.entries : [];
        d.disk.set(name, { state: { ...held, member: victim, entries: [...entries, forged] } });
        return;
      }
    }
  }
  const cfg = d.disk.get(TEAM_FILE)?.state as Record<string, unknown> | undefined;
  if (!cfg) return;
  switch (how % 3) {
    case 0:
      // Stamped while the clock was ahead.
      d.disk.set(TEAM_FILE, { state: { ...cfg, lastSync: Date.now() + 30 * 86_400_000 } });
      return;
    case 1:
      d.disk.set(TEAM_FILE, { state: { ...cfg, accepted: "junk", adopted: 5 } });
      return;
    default:
      d.disk.set(TEAM_FILE, { state: { ...cfg, accepted: { heads: {}, keyGens: {} } } });
      return;
  }
}

// ---- running and checking ----

export async function runSteps(w: World, steps: Step[]) {
  for (const step of steps) {
    if (step.who === "hostile") {
      await hostileStep(w, step.act);
      continue;
    }
    const d = w.devices[step.device % w.honest];
    d.writesLeft = step.crashAfter;
    try {
      await honestStep(w, step.device % w.honest, step.act);
    } finally {
      // The device comes back as a new start: nothing of it lives on but what it wrote.
      d.writesLeft = null;
      d.dead = false;
    }
  }
}

export interface DeviceView {
  device: number;
  id: string;
  status: string;
  error: string;
  rp: Replay | null;
}

/** The honest devices refresh, round after round, once the hostile member stopped. */
export async function settle(w: World, rounds = 3): Promise<DeviceView[]> {
  let views: DeviceView[] = [];
  for (let r = 0; r < rounds; r++) {
    views = [];
    for (let i = 0; i < w.honest; i++) {
      if (!w.ids[i]) continue;
      await boot(w.devices[i]);
      const s = store();
      views.push({ device: i, id: w.ids[i], status: s.status, error: s.error, rp: s.rp });
    }
  }
  return views;
}

const FILE_REASONS = new Set([
  "Lücke im Protokoll",
  "Eintrag beschädigt oder Kette unterbrochen",
  "Signatur ungültig",
  "wartet auf Einträge, die noch fehlen",
  "Protokoll gekürzt",
  "angenommener Eintrag verändert",
]);
const FILE_CODES = new Set(["gap", "broken", "badSig", "waiting", "cut", "changed"]);
const isFileReason = (r: string) => FILE_REASONS.has(r) || FILE_CODES.has(r);

/** Every text in the folder's history that an honest member signed, with its author and record. */
async function honestTexts(w: World) {
  const out: { author: string; text: string; record: Record<string, unknown> }[] = [];
  const seen = new Set<string>();
  const keys = new Map<string, PublicIdentity>();
  for (const d of w.devices) {
    const cfg = d.disk.get(TEAM_FILE)?.state as { identity?: PublicIdentity } | undefined;
    if (cfg?.identity?.id) keys.set(cfg.identity.id, cfg.identity);
  }
  for (const [, text] of w.folder.history) {
    if (seen.has(text)) continue;
    seen.add(text);
    const parsed = parseEnvelope(text);
    const who = parsed && keys.get(parsed.env.author);
    if (!parsed || !who) continue;
    if (!(await verifyRaw(who.sign, `${parsed.env.author}|${parsed.env.payload}`, parsed.env.sig))) continue;
    const record = parsed.payload as Record<string, unknown>;
    if (record && typeof record === "object" && typeof record.kind === "string")
      out.push({ author: parsed.env.author, text, record });
  }
  return out;
}

/** The broken promises, as short sentences; none when all hold. */
export async function check(w: World, views: DeviceView[]): Promise<string[]> {
  const out: string[] = [];
  const honestIds = new Set(w.ids.filter(Boolean));
  const members = views.filter((v) => v.status === "member" && v.rp);
  // e: nothing done to files puts an honest device into the error view.
  // What the hostile member destroyed in every copy (the folder's and each device's) nobody can put back.
  // A text moved to another author's place, or anywhere else, counts as deleted: only its own place
  // and the copies beside the logs are read for it.
  const atPlace = ([path, text]: [string, string]) => {
    const p = parseEnvelope(text);
    const seq = (p?.payload as { seq?: unknown } | undefined)?.seq;
    return (
      path === "team.json" ||
      path.startsWith("kept/") ||
      (!!p && typeof seq === "number" && path === `log/${p.env.author}/${seqName(seq)}`)
    );
  };
  const everywhere = new Set<string>([...w.folder.files].filter(atPlace).map(([, t]) => t));
  for (const d of w.devices) {
    const kept = d.disk.get(TEAM_OWN_FILE)?.state as
      | { entries?: unknown; others?: unknown; record?: unknown }
      | undefined;
    for (const list of [kept?.entries, kept?.others, [kept?.record]])
      if (Array.isArray(list)) for (const t of list) if (typeof t === "string") everywhere.add(t);
  }
  const record = w.folder.history.find(([path]) => path === "team.json")?.[1];
  // A team whose record is gone from every copy cannot be told from a stranger's.
  for (const v of views)
    if (v.status === "error" && record && everywhere.has(record))
      out.push(`e: device ${v.device} shows the error view (${v.error})`);

  // c: every honest signature stands for something its device set out to do.
  const texts = await honestTexts(w);
  for (const t of texts) {
    const kind = t.record.kind as string;
    if (kind === "keys" || kind === "area-update" || kind === "lease-set") continue;
    const key = intentKey(kind, t.record.data);
    if (!w.intents.some((i) => i.author === t.author && i.kind === kind && i.key === key))
      out.push(`c: ${t.author.slice(0, 4)} signed ${kind} ${key.slice(0, 30)} it never wrote`);
  }

  for (const v of members) {
    const team = v.rp!.team;
    // a: nobody is added, promoted or kept in against an honest entitled author's entries.
    for (const m of team.members) {
      if (m.removed) continue;
      if (m.id !== w.hostile.id && !honestIds.has(m.id))
        out.push(`a: device ${v.device} lists ${m.name}, whom no honest admin added`);
      if (m.admin && m.id === w.hostile.id)
        out.push(`a: device ${v.device} has the hostile member as an admin`);
    }
    // A removal by an admin whom another admin removed at the same time may lose the race: the rule
    // book then refuses it alike everywhere, which d checks.
    const raced = (r: World["removals"][number]) => !!team.members.find((m) => m.id === r.by)?.removed;
    for (const r of w.removals.filter((x) => everywhere.has(x.text) && !raced(x))) {
      if (!team.members.find((m) => m.id === r.id)?.removed)
        out.push(`a: device ${v.device} still lists a removed member`);
      const later = v.rp!.keys.filter((k) => k.to === r.id && k.areaId in r.gens && k.gen >= r.gens[k.areaId]);
      if (later.length) out.push(`a: device ${v.device} gave a removed member a newer key`);
      const after = v.rp!.events.filter(
        (e) => e.author === r.id && !e.error && !r.before.has(JSON.stringify([e.seq, e.kind, e.data])),
      );
      if (after.length) out.push(`a: device ${v.device} took ${after[0].kind} a removed member wrote after`);
    }
    // b: every honest entry takes effect or is refused by a rule, never held back by files.
    for (const t of texts) {
      if (!everywhere.has(t.text)) continue;
      const seq = t.record.seq as number;
      const wait = v.rp!.pending.find((p) => p.author === t.author && p.seq === seq);
      if (wait) out.push(`b: device ${v.device}: ${t.author.slice(0, 4)} #${seq} ${String(t.record.kind)} waits`);
      const refused = v.rp!.rejected.find((p) => p.author === t.author && p.seq === seq && isFileReason(p.reason));
      const wrapped = (t.record.data as { wrapped?: { data?: string }[] } | null)?.wrapped;
      const took =
        (t.record.kind === "keys" &&
          Array.isArray(wrapped) &&
          v.rp!.keys.some((k) => k.data === wrapped[0]?.data)) ||
        v.rp!.events.some(
        (e) => e.author === t.author && e.kind === t.record.kind && JSON.stringify(e.data) === JSON.stringify(t.record.data),
      );
      if (refused && !took)
        out.push(`b: device ${v.device}: ${t.author.slice(0, 4)} #${seq} ${String(t.record.kind)} lost (${refused.reason})`);
    }
  }
  // A device admitted by an honest admin is a member on its own device too.
  for (const v of views) {
    const admitted = members.some((m) => m.rp!.team.members.some((x) => x.id === v.id && !x.removed));
    if (admitted && v.status !== "member") out.push(`b: device ${v.device} is admitted but shows ${v.status}`);
  }
  // d: the same team and the same items everywhere.
  const shape = (rp: Replay) =>
    JSON.stringify({
      team: rp.team,
      content: Object.fromEntries(
        Object.entries(rp.content)
          .sort(([a], [b]) => (a < b ? -1 : 1))
          .map(([a, items]) => [a, Object.fromEntries(Object.entries(items).sort(([x], [y]) => (x < y ? -1 : 1)))]),
      ),
    });
  const shapes = new Set(members.map((v) => shape(v.rp!)));
  if (shapes.size > 1) out.push(`d: ${shapes.size} different states among ${members.length} devices`);
  // e: an item an honest device wrote is still there.
  // A device removed meanwhile, which wrote without knowing of it, has its later writes refused.
  const removedIn = (v: DeviceView, device: number) =>
    !!v.rp!.team.members.find((m) => m.id === w.ids[device])?.removed;
  for (const x of w.written.filter((x) => everywhere.has(x.text)))
    for (const v of members)
      if (!v.rp!.content[x.area]?.[x.item] && !removedIn(v, x.device))
        out.push(`e: device ${v.device} lost ${x.item} that device ${x.device} wrote`);
  return [...new Set(out)];
}
