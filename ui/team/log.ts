// Member logs: append-only signed entries, read with their chain, replayed in one order on every device.
import {
  isValidIdentity,
  parseEnvelope,
  publicOf,
  sha256,
  signEnvelope,
  verifyEnvelope,
} from "./crypto";
import type { Envelope, FullIdentity, PublicIdentity } from "./crypto";
import { acceptedHead } from "./folder";
import type { Head, TeamFolder } from "./folder";
import type { WrappedKey } from "./keys";
import { isText, readTeamRecord } from "./records";
import type { TeamRecord } from "./records";
import { verifyMany } from "./verifyPool";

export type Right = "read" | "edit" | "manage";
const LEVEL: Record<Right, number> = { read: 1, edit: 2, manage: 3 };
const levelOf = (r: Right | null) => (r ? LEVEL[r] : 0);

export interface Member {
  id: string;
  name: string;
  admin?: true;
  removed?: true;
}
export interface Group {
  id: string;
  name: string;
  memberIds: string[];
}
export interface Area {
  id: string;
  name: string;
  noExport?: true;
}
export interface Subject {
  kind: "member" | "group";
  id: string;
}
export interface Grant {
  areaId: string;
  subject: Subject;
  right: Right;
}
export interface TeamState {
  members: Member[];
  groups: Group[];
  areas: Area[];
  grants: Grant[];
  leaseHours: number;
}

export interface EntryRecord {
  seq: number;
  prev: string | null;
  deps: Record<string, number>;
  kind: string;
  data: unknown;
  at: number;
  /** On an entry that republishes one the folder lost: that entry's number and digest. */
  redo?: Head;
}

export interface LogEntry {
  author: string;
  record: EntryRecord;
  env: Envelope;
  text: string;
  /** Of the text, as the next entry's `prev` names it. */
  digest: string;
}

export interface Rejection {
  author: string;
  seq: number;
  reason: string;
}

export interface ContentSlot {
  sealed: { gen: number; iv: string; data: string } | null;
  author: string;
  seq: number;
}

export interface TeamEvent {
  author: string;
  seq: number;
  kind: string;
  data: unknown;
  at?: number;
  error?: string;
}

export interface Replay {
  genesis: TeamRecord;
  team: TeamState;
  identities: Record<string, PublicIdentity>;
  tips: Record<string, number>;
  /** Every author's last valid entry, for the device to hold the folder to next time. */
  heads: Record<string, Head>;
  keys: WrappedKey[];
  content: Record<string, Record<string, ContentSlot>>;
  rejected: Rejection[];
  pending: Rejection[];
  events: TeamEvent[];
  /** Names in log/ that are no folder of a log, passed over. */
  notLogs: string[];
  /** The texts of the entries of the author asked for, by number. */
  own?: Map<number, string>;
}

export const MAX_ENTRY = 400_000;
export const MAX_ROUNDS = 50;
const YIELD_EVERY = 500;
const R = {
  gap: "Lücke im Protokoll",
  broken: "Eintrag beschädigt oder Kette unterbrochen",
  unknown: "unbekannte oder unvollständige Änderung",
  noRight: "keine Berechtigung",
  badMember: "ungültiges Mitglied",
  memberUnknown: "Mitglied unbekannt",
  badName: "ungültiger Name",
  lastAdmin: "letzter Admin",
  badGroup: "ungültige Gruppe",
  badArea: "ungültiger Bereich",
  areaUnknown: "Bereich unbekannt",
  badGrant: "ungültige Zuweisung",
  badRight: "ungültiges Recht",
  badLease: "ungültige Frist",
  badKeys: "ungültige Schlüssel",
  badContent: "ungültiger Inhalt",
  noAuthor: "Autor nicht im Team",
  badSig: "Signatur ungültig",
  keyMismatch: "Schlüssel passen nicht zur ID",
  concurrent: "gleichzeitig mit dem Entzug des Rechts",
  waiting: "wartet auf Einträge, die noch fehlen",
  cut: "Protokoll gekürzt",
  changed: "angenommener Eintrag verändert",
};
/** The reasons of entries that could not be read from their files. */
export const READ_REASONS = { gap: R.gap, broken: R.broken };

/** A folder in which logs went back behind what this device accepted: it is not replayed at all. */
export class LogRolledBack extends Error {
  constructor(readonly refused: Rejection[]) {
    super(
      `Im Team-Ordner fehlen angenommene Einträge oder sie wurden verändert (${refused.map((r) => `${r.author} #${r.seq}: ${r.reason}`).join(", ")})`,
    );
  }
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  !!v && typeof v === "object" && !Array.isArray(v);
const seqName = (seq: number) => `${String(seq).padStart(8, "0")}.json`;
const MAX_SEQ = 99_999_999;
const AUTHOR_DIR = /^[A-Za-z0-9_-]{1,64}$/;
const isCount = (v: unknown): v is number =>
  typeof v === "number" && Number.isSafeInteger(v) && v >= 1;

// ---- rights ----

export function rightOf(
  team: TeamState,
  memberId: string,
  areaId: string,
): Right | null {
  const m = team.members.find((x) => x.id === memberId);
  if (!m || m.removed || !team.areas.some((a) => a.id === areaId)) return null;
  if (m.admin) return "manage";
  let best: Right | null = null;
  for (const g of team.grants) {
    if (g.areaId !== areaId) continue;
    const applies =
      g.subject.kind === "member"
        ? g.subject.id === memberId
        : team.groups.some(
            (gr) => gr.id === g.subject.id && gr.memberIds.includes(memberId),
          );
    if (applies && levelOf(g.right) > levelOf(best)) best = g.right;
  }
  return best;
}

export const canRead = (t: TeamState, m: string, a: string) =>
  levelOf(rightOf(t, m, a)) >= 1;
export const canEdit = (t: TeamState, m: string, a: string) =>
  levelOf(rightOf(t, m, a)) >= 2;
export const canManage = (t: TeamState, m: string, a: string) =>
  levelOf(rightOf(t, m, a)) >= 3;
export const isAdmin = (t: TeamState, id: string) =>
  t.members.some((m) => m.id === id && !m.removed && m.admin);
export const canExport = (t: TeamState, m: string, a: string) => {
  const area = t.areas.find((x) => x.id === a);
  return !!area && !area.noExport && canRead(t, m, a);
};

/** The best right the member's groups give, and the names of the groups that give it. */
export function rightViaGroups(
  t: TeamState,
  memberId: string,
  areaId: string,
): { right: Right | null; groups: string[] } {
  let right: Right | null = null;
  let groups: string[] = [];
  for (const g of t.grants) {
    if (g.areaId !== areaId || g.subject.kind !== "group") continue;
    const group = t.groups.find(
      (x) => x.id === g.subject.id && x.memberIds.includes(memberId),
    );
    if (!group) continue;
    if (levelOf(g.right) > levelOf(right)) {
      right = g.right;
      groups = [group.name];
    } else if (g.right === right) groups.push(group.name);
  }
  return { right, groups };
}

export function leaseExpired(
  lastSync: unknown,
  now: number,
  hours: number,
): boolean {
  if (typeof lastSync !== "number" || !Number.isFinite(lastSync)) return true;
  return now - lastSync > Math.max(0, hours) * 3_600_000;
}

export function lostReaders(
  before: TeamState,
  after: TeamState,
): { memberId: string; areaId: string }[] {
  const out: { memberId: string; areaId: string }[] = [];
  for (const m of before.members) {
    for (const a of before.areas) {
      if (canRead(before, m.id, a.id) && !canRead(after, m.id, a.id))
        out.push({ memberId: m.id, areaId: a.id });
    }
  }
  return out;
}

// ---- reading and writing ----

/** The names in log/ that may be authors' folders; one that cannot be listed is passed over when read. */
export async function listAuthors(folder: TeamFolder): Promise<string[]> {
  return (await folder.list("log"))
    .filter((n) => AUTHOR_DIR.test(n))
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

/** Runs the calls with at most `limit` in flight; answers in input order. */
async function mapLimited<T, U>(
  xs: T[],
  limit: number,
  f: (x: T) => Promise<U>,
): Promise<U[]> {
  const out = new Array<U>(xs.length);
  let next = 0;
  const worker = async () => {
    while (next < xs.length) {
      const i = next++;
      out[i] = await f(xs[i]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, xs.length) }, worker));
  return out;
}

// Reads over a network share are slow one by one: a few run at once.
const READS_IN_FLIGHT = 16;

interface ReadLog {
  /** In a chain from the first, each signed by the author. */
  entries: LogEntry[];
  /** The numbered names in the author's folder, read or not. */
  names: Set<string>;
  /** How many of them stand in a row from the first. */
  run: number;
}

/** A file that is well formed at its place, its chain and signature not yet checked. */
interface Parsed {
  record: EntryRecord;
  env: Envelope;
  text: string;
  digest: string;
}

interface Files {
  files: (Parsed | null)[];
  names: Set<string>;
  run: number;
}

/** The author's numbered files in a row from the first; null when log/<author> is no folder to list. */
async function readFiles(
  folder: TeamFolder,
  author: string,
): Promise<Files | null> {
  let listed: string[];
  try {
    listed = await folder.list(`log/${author}`);
  } catch {
    return null;
  }
  const names = listed.filter((n) => /^\d{8}\.json$/.test(n)).sort();
  let run = 0;
  while (run < names.length && names[run] === seqName(run + 1)) run++;
  // An unreadable file (a folder planted in its place, say) is a broken entry, not a broken team.
  const files = await mapLimited(names.slice(0, run), READS_IN_FLIGHT, async (n) => {
    const text = await folder.read(`log/${author}/${n}`).catch(() => null);
    if (text === null || text.length > MAX_ENTRY) return null;
    const parsed = parseEnvelope(text);
    const record = parsed?.payload as EntryRecord | undefined;
    const seq = Number(n.slice(0, 8));
    if (
      !parsed ||
      parsed.env.author !== author ||
      !isObject(record) ||
      record.seq !== seq ||
      !(record.prev === null || typeof record.prev === "string") ||
      !isObject(record.deps) ||
      typeof record.kind !== "string"
    )
      return null;
    return { record, env: parsed.env, text, digest: await sha256(text) };
  });
  return { files, names: new Set(names), run };
}

// A signature checked once stays checked: the same key and the same text give the same answer.
const checked = new Map<string, boolean>();
const CHECKED_MAX = 500_000;

/** Which of the files their author's key signed. */
async function signedBy(
  items: { file: Parsed; identity: PublicIdentity }[],
): Promise<boolean[]> {
  const key = ({ file, identity }: (typeof items)[number]) =>
    `${identity.sign}|${file.digest}`;
  const open = items.filter((x) => !checked.has(key(x)));
  const answers = await verifyMany(
    open.map(({ file, identity }) => ({
      sign: identity.sign,
      message: `${file.env.author}|${file.env.payload}`,
      sig: file.env.sig,
    })),
  );
  if (checked.size + open.length > CHECKED_MAX) checked.clear();
  open.forEach((x, i) => checked.set(key(x), answers[i]));
  return items.map(
    (x) => x.file.env.author === x.identity.id && !!checked.get(key(x)),
  );
}

/**
 * The author's entries: each must follow the last one kept and carry the author's signature. A file that
 * does not is passed over, not the end of the log: anyone who can write the folder could put one where
 * the author's next entry belongs, and the author's entries after it chain past it.
 */
function chain(
  author: string,
  read: Files,
  signed: boolean[],
  rejected: Rejection[],
): ReadLog {
  const entries: LogEntry[] = [];
  let prev: string | null = null;
  read.files.forEach((f, i) => {
    if (!f || f.record.prev !== prev || !signed[i]) {
      rejected.push({ author, seq: i + 1, reason: R.broken });
      return;
    }
    entries.push({ author, ...f });
    prev = f.digest;
  });
  if (read.run < read.names.size)
    rejected.push({ author, seq: read.run + 1, reason: R.gap });
  return { entries, names: read.names, run: read.run };
}

export interface TeamLogs {
  /** The authors whose logs were read, in replay order. */
  authors: string[];
  logs: LogEntry[][];
  /** Every known author's key: the founder's, and each one a member-add names. */
  identities: Map<string, PublicIdentity>;
  rejected: Rejection[];
  /** Names in log/ that are no folder of a log. */
  notLogs: string[];
  byAuthor: Map<string, ReadLog>;
}

/**
 * Reads the logs that can prove something: the founder's, and those of every identity a read entry
 * admits. Another author's files could only ever be refused, so they are not read at all.
 */
export async function readTeamLogs(
  folder: TeamFolder,
  genesis: TeamRecord,
  also: PublicIdentity[] = [],
): Promise<TeamLogs> {
  const names = await listAuthors(folder);
  const identities = new Map<string, PublicIdentity>([
    [genesis.creator.id, genesis.creator],
  ]);
  for (const i of also) if (!identities.has(i.id)) identities.set(i.id, i);
  const read = new Map<string, ReadLog>();
  const perAuthor = new Map<string, Rejection[]>();
  const notLogs: string[] = [];
  for (;;) {
    const next = names.filter(
      (a) => identities.has(a) && !read.has(a) && !notLogs.includes(a),
    );
    if (!next.length) break;
    const files = await Promise.all(next.map((a) => readFiles(folder, a)));
    const jobs: { file: Parsed; identity: PublicIdentity }[] = [];
    files.forEach((f, i) => {
      for (const file of f?.files ?? [])
        if (file) jobs.push({ file, identity: identities.get(next[i])! });
    });
    const answers = await signedBy(jobs);
    const ok = new Map(jobs.map((j, i) => [j.file, answers[i]]));
    for (const [i, author] of next.entries()) {
      const f = files[i];
      if (!f) {
        notLogs.push(author);
        continue;
      }
      const rejected: Rejection[] = [];
      const log = chain(
        author,
        f,
        f.files.map((x) => !!x && !!ok.get(x)),
        rejected,
      );
      read.set(author, log);
      perAuthor.set(author, rejected);
      for (const e of log.entries) {
        const identity = isObject(e.record.data)
          ? e.record.data.identity
          : undefined;
        if (
          e.record.kind === "member-add" &&
          isObject(identity) &&
          typeof identity.id === "string" &&
          !identities.has(identity.id) &&
          (await isValidIdentity(identity))
        )
          identities.set(identity.id, identity as unknown as PublicIdentity);
      }
    }
  }
  const authors = [...read.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  // A stranger's files could only ever be refused: the folder is listed, to tell of it, never read.
  const strangers = names.filter((a) => !read.has(a) && !notLogs.includes(a));
  const listed = await mapLimited(strangers, READS_IN_FLIGHT, (a) =>
    folder.list(`log/${a}`).then(
      (n) => n.some((x) => /^\d{8}\.json$/.test(x)),
      () => null,
    ),
  );
  const unknown: Rejection[] = [];
  strangers.forEach((author, i) => {
    if (listed[i] === null) notLogs.push(author);
    else if (listed[i]) unknown.push({ author, seq: 1, reason: R.noAuthor });
  });
  return {
    authors,
    logs: authors.map((a) => read.get(a)!.entries),
    identities,
    rejected: [...authors.flatMap((a) => perAuthor.get(a)!), ...unknown],
    notLogs: notLogs.sort(),
    byAuthor: read,
  };
}

/** The entry this device accepted as the author's, or the one republishing it, is in the log. */
const holds = (log: LogEntry[], head: Head) =>
  log.some(
    (e) =>
      (e.record.seq === head.seq && e.digest === head.digest) ||
      (isObject(e.record.redo) &&
        e.record.redo.seq === head.seq &&
        e.record.redo.digest === head.digest),
  );

/** The authors whose logs no longer hold the entry this device accepted last from them. */
function rolledBack(
  heads: Record<string, Head>,
  authors: string[],
  logs: LogEntry[][],
): Rejection[] {
  const out: Rejection[] = [];
  const index = new Map(authors.map((a, i) => [a, i]));
  for (const [author, head] of Object.entries(heads)) {
    const i = index.get(author);
    const log = i === undefined ? [] : logs[i];
    if (holds(log, head)) continue;
    const last = log.at(-1)?.record.seq ?? 0;
    out.push({
      author,
      seq: head.seq,
      reason: last < head.seq ? R.cut : R.changed,
    });
  }
  return out;
}

const NO_TEAM = "Der Team-Ordner ist nicht lesbar";

/** The writer's place, what it has seen, and its log as the folder holds it. */
async function writerView(folder: TeamFolder, me: FullIdentity) {
  const genesis = await readTeamRecord(folder);
  if (!genesis) throw new Error(NO_TEAM);
  const read = await readTeamLogs(folder, genesis, [publicOf(me)]);
  const deps: Record<string, number> = {};
  const authors = new Set([
    ...read.authors,
    ...Object.keys(folder.accepted?.heads ?? {}),
  ]);
  for (const author of [...authors].sort()) {
    // What this device accepted counts as seen even when the folder lost it since.
    const seen = Math.max(
      read.byAuthor.get(author)?.entries.at(-1)?.record.seq ?? 0,
      acceptedHead(folder, author)?.seq ?? 0,
    );
    if (seen) deps[author] = seen;
  }
  const own = read.byAuthor.get(me.id) ?? {
    entries: [],
    names: new Set<string>(),
    run: 0,
  };
  return { deps, own };
}

/**
 * Where this device's next entry goes: right after the numbered names in a row from the first (a
 * broken one too, so no gap hides it), past any name taken further on, chained to its last entry the
 * folder holds. A free number this device once accepted is taken only by an entry that republishes
 * what stood there, which names it.
 */
function nextPlace(own: ReadLog) {
  let seq = own.run + 1;
  while (own.names.has(seqName(seq))) seq++;
  if (seq > MAX_SEQ) throw new Error("Protokoll voll");
  return { seq, prev: own.entries.at(-1)?.digest ?? null };
}

async function writeEntry(
  folder: TeamFolder,
  me: FullIdentity,
  own: ReadLog,
  fields: Omit<EntryRecord, "seq" | "prev">,
): Promise<number> {
  const { seq, prev } = nextPlace(own);
  const text = JSON.stringify(await signEnvelope(me, { seq, prev, ...fields }));
  if (text.length > MAX_ENTRY) throw new Error("Eintrag zu groß");
  await folder.create(`log/${me.id}/${seqName(seq)}`, text);
  return seq;
}

export async function appendTeamEntry(
  folder: TeamFolder,
  me: FullIdentity,
  kind: string,
  data: unknown,
): Promise<number> {
  let { deps, own } = await writerView(folder, me);
  // Never written past an own entry the folder lost: it is put back first, or nothing is written.
  const head = acceptedHead(folder, me.id);
  if (head && !holds(own.entries, head)) {
    if (folder.held?.length) {
      await republishOwn(folder, me, folder.held);
      ({ deps, own } = await writerView(folder, me));
    }
    if (!holds(own.entries, head))
      throw new LogRolledBack([{ author: me.id, seq: head.seq, reason: R.cut }]);
  }
  return writeEntry(folder, me, own, { deps, kind, data, at: Date.now() });
}

/**
 * Puts back this member's own entries that the folder lost, from the texts this device holds: a deleted
 * file under its own name again, and where something else took the name, the same change as a new
 * entry that names the one it republishes, so that devices which accepted that one hold to it. Answers
 * how many were put back.
 */
export async function republishOwn(
  folder: TeamFolder,
  me: FullIdentity,
  held: Iterable<string>,
): Promise<number> {
  // By the place each was first accepted at; the text only where it is the original's own.
  const originals = new Map<
    string,
    { seq: number; digest: string; record: EntryRecord; text: string | null }
  >();
  for (const text of held) {
    const parsed = parseEnvelope(text);
    const record = parsed?.payload as EntryRecord | undefined;
    if (
      !parsed ||
      parsed.env.author !== me.id ||
      !isObject(record) ||
      !isCount(record.seq)
    )
      continue;
    const redo = isObject(record.redo) ? record.redo : null;
    const at = redo
      ? { seq: redo.seq, digest: redo.digest, record, text: null }
      : { seq: record.seq, digest: await sha256(text), record, text };
    const key = `${at.seq}|${at.digest}`;
    if (!originals.has(key) || !redo) originals.set(key, at);
  }
  let count = 0;
  const tried = new Set<number>();
  for (;;) {
    const { deps, own } = await writerView(folder, me);
    const lost = [...originals.values()]
      .filter((o) => !holds(own.entries, o))
      .sort((a, b) => a.seq - b.seq);
    if (!lost.length) return count;
    const [first] = lost;
    const last = own.entries.at(-1)?.digest ?? null;
    if (
      first.text !== null &&
      !tried.has(first.seq) &&
      first.seq === own.run + 1 &&
      !own.names.has(seqName(first.seq)) &&
      (own.entries.at(-1)?.record.seq ?? 0) === first.seq - 1 &&
      first.record.prev === last
    ) {
      tried.add(first.seq);
      try {
        await folder.create(`log/${me.id}/${seqName(first.seq)}`, first.text);
        count++;
        continue;
      } catch {
        // Taken meanwhile: republished below like the rest.
      }
    }
    let view = own;
    for (const o of lost) {
      const { kind, data, at } = o.record;
      await writeEntry(folder, me, view, {
        deps: isObject(o.record.deps) ? o.record.deps : deps,
        kind,
        data,
        at,
        redo: { seq: o.seq, digest: o.digest },
      });
      count++;
      view = (await writerView(folder, me)).own;
    }
    return count;
  }
}

// ---- applying ----

interface World {
  team: TeamState;
  identities: Record<string, PublicIdentity>;
  keys: WrappedKey[];
  content: Record<string, Record<string, ContentSlot>>;
}

const AREA_KINDS = new Set(["area-update", "grant-set", "keys", "content"]);
const NEEDS: Record<string, "admin" | Right> = {
  "member-add": "admin",
  "member-update": "admin",
  "member-remove": "admin",
  "lease-set": "admin",
  "group-set": "admin",
  "group-remove": "admin",
  "area-create": "admin",
  "area-update": "manage",
  "grant-set": "manage",
  keys: "manage",
  content: "edit",
};

const RIGHT_KINDS = new Set([
  "member-update",
  "member-remove",
  "group-set",
  "group-remove",
  "grant-set",
]);

function scopeOf(kind: string, data: unknown): string {
  const areaId = isObject(data) ? String(data.areaId) : "";
  if (kind === "content") return `area:${areaId}`;
  if (kind === "area-update" || kind === "grant-set" || kind === "keys")
    return `manage:${areaId}`;
  return "admin";
}

const hasAdmin = (t: TeamState) => t.members.some((m) => m.admin && !m.removed);

/** Applies one entry; a refusal leaves the world as it was and gives the reason. */
export function applyTeamEntry(
  w: World,
  author: string,
  seq: number,
  kind: string,
  data: unknown,
): string | null {
  const need = NEEDS[kind];
  if (!need) return R.unknown;
  const d = data as Record<string, unknown>;
  if (AREA_KINDS.has(kind) && (!isObject(data) || !isText(d.areaId, 1, 64)))
    return R.unknown;
  const me = w.team.members.find((m) => m.id === author);
  if (!me || me.removed) return R.noRight;
  if (
    need === "admin"
      ? !me.admin
      : levelOf(rightOf(w.team, author, d.areaId as string)) < LEVEL[need]
  )
    return R.noRight;

  // Only these two change the state before their last check; every other kind checks first.
  const saved =
    kind === "member-update" || kind === "member-remove"
      ? structuredClone(w.team)
      : w.team;
  const refuse = (reason: string) => {
    w.team = saved;
    return reason;
  };
  const t = w.team;
  const member = (id: unknown) =>
    t.members.find((m) => m.id === id && !m.removed);
  switch (kind) {
    case "member-add": {
      if (!isObject(data) || !isObject(d.identity) || !isText(d.name, 1, 200))
        return refuse(R.badMember);
      const identity = d.identity as unknown as PublicIdentity;
      if (t.members.some((m) => m.id === identity.id))
        return refuse(R.badMember);
      w.identities[identity.id] = publicOf(identity);
      t.members.push({
        id: identity.id,
        name: d.name,
        ...(d.admin ? { admin: true as const } : {}),
      });
      return null;
    }
    case "member-update": {
      const m = isObject(data) ? member(d.id) : undefined;
      if (!m) return refuse(R.memberUnknown);
      if (d.name !== undefined) {
        if (!isText(d.name, 1, 200)) return refuse(R.badName);
        m.name = d.name;
      }
      if (d.admin !== undefined) {
        if (d.admin) m.admin = true;
        else delete m.admin;
        if (!hasAdmin(t)) return refuse(R.lastAdmin);
      }
      return null;
    }
    case "member-remove": {
      const m = isObject(data) ? member(d.id) : undefined;
      if (!m) return refuse(R.memberUnknown);
      m.removed = true;
      if (!hasAdmin(t)) return refuse(R.lastAdmin);
      for (const g of t.groups)
        g.memberIds = g.memberIds.filter((x) => x !== m.id);
      return null;
    }
    case "group-set": {
      if (
        !isObject(data) ||
        !isText(d.id, 1, 64) ||
        !isText(d.name, 1, 200) ||
        !Array.isArray(d.memberIds) ||
        !d.memberIds.every((x) => typeof x === "string")
      )
        return refuse(R.badGroup);
      const ids = [
        ...new Set(d.memberIds.filter((x) => member(x))),
      ];
      const group = { id: d.id, name: d.name, memberIds: ids };
      const i = t.groups.findIndex((g) => g.id === d.id);
      if (i >= 0) t.groups[i] = group;
      else t.groups.push(group);
      return null;
    }
    case "group-remove": {
      const id = isObject(data) ? d.id : undefined;
      t.groups = t.groups.filter((g) => g.id !== id);
      t.grants = t.grants.filter(
        (g) => !(g.subject.kind === "group" && g.subject.id === id),
      );
      return null;
    }
    case "area-create": {
      const a = isObject(data)
        ? (d.area as Record<string, unknown>)
        : undefined;
      if (
        !isObject(a) ||
        !isText(a.id, 1, 64) ||
        t.areas.some((x) => x.id === a.id) ||
        !isText(a.name, 1, 200)
      )
        return refuse(R.badArea);
      t.areas.push({
        id: a.id,
        name: a.name,
        ...(a.noExport ? { noExport: true as const } : {}),
      });
      return null;
    }
    case "area-update": {
      const a = t.areas.find((x) => x.id === d.areaId);
      if (!a) return refuse(R.areaUnknown);
      if (d.name !== undefined) {
        if (!isText(d.name, 1, 200)) return refuse(R.badName);
        a.name = d.name;
      }
      if (d.noExport !== undefined) {
        if (d.noExport) a.noExport = true;
        else delete a.noExport;
      }
      return null;
    }
    case "grant-set": {
      const s = d.subject as Record<string, unknown>;
      if (
        !t.areas.some((x) => x.id === d.areaId) ||
        !isObject(s) ||
        (s.kind !== "member" && s.kind !== "group") ||
        !isText(s.id, 1, 64)
      )
        return refuse(R.badGrant);
      if (
        d.right !== null &&
        d.right !== "read" &&
        d.right !== "edit" &&
        d.right !== "manage"
      )
        return refuse(R.badRight);
      t.grants = t.grants.filter(
        (g) =>
          !(
            g.areaId === d.areaId &&
            g.subject.kind === s.kind &&
            g.subject.id === s.id
          ),
      );
      if (d.right !== null)
        t.grants.push({
          areaId: d.areaId as string,
          subject: { kind: s.kind, id: s.id },
          right: d.right,
        });
      return null;
    }
    case "lease-set": {
      const h = isObject(data) ? d.hours : undefined;
      if (typeof h !== "number" || !Number.isFinite(h) || h < 1 || h > 2160)
        return refuse(R.badLease);
      t.leaseHours = h;
      return null;
    }
    case "keys": {
      const list = d.wrapped;
      if (
        !Array.isArray(list) ||
        !list.every(
          (k) =>
            isObject(k) && k.areaId === d.areaId && typeof k.to === "string",
        )
      )
        return refuse(R.badKeys);
      w.keys.push(...(list as WrappedKey[]));
      return null;
    }
    case "content": {
      const sealed = d.sealed as Record<string, unknown> | null;
      if (
        !isText(d.itemId, 1, 64) ||
        !(
          sealed === null ||
          (isObject(sealed) && typeof sealed.data === "string")
        )
      )
        return refuse(R.badContent);
      const area = (w.content[d.areaId as string] ??= {});
      area[d.itemId] = { sealed: sealed as ContentSlot["sealed"], author, seq };
      return null;
    }
  }
  return refuse(R.unknown);
}

interface Revocation {
  member: string;
  scope: string;
  author: string;
  seq: number;
  deps: Record<string, number>;
}

function revocations(
  before: TeamState,
  after: TeamState,
  e: LogEntry,
): Revocation[] {
  const out: Revocation[] = [];
  const add = (member: string, scope: string) =>
    out.push({
      member,
      scope,
      author: e.author,
      seq: e.record.seq,
      deps: e.record.deps,
    });
  for (const m of before.members) {
    if (m.removed) continue;
    if (m.admin && !isAdmin(after, m.id)) add(m.id, "admin");
    for (const a of before.areas) {
      const was = levelOf(rightOf(before, m.id, a.id));
      const now = levelOf(rightOf(after, m.id, a.id));
      if (was >= 2 && now < 2) add(m.id, `area:${a.id}`);
      if (was >= 3 && now < 3) add(m.id, `manage:${a.id}`);
    }
  }
  return out;
}

const covers = (deps: Record<string, number>, author: string, seq: number) =>
  typeof deps[author] === "number" && deps[author] >= seq;

/** Whether the entry was written without knowing of one of the revocations, nor they of it. */
function concurrentWith(list: Revocation[] | undefined, e: LogEntry): boolean {
  return (list ?? []).some(
    (r) =>
      !(r.author === e.author && r.seq === e.record.seq) &&
      !covers(e.record.deps, r.author, r.seq) &&
      !covers(r.deps, e.author, e.record.seq),
  );
}

/** Verifies one signature once per envelope and key, across the rounds of a replay. */
type VerifyCache = Map<string, Promise<boolean>>;

const verifyKey = (e: LogEntry, identity: PublicIdentity) =>
  `${e.author}#${e.record.seq}#${identity.id}#${identity.sign}`;

function verified(
  cache: VerifyCache,
  e: LogEntry,
  identity: PublicIdentity,
): Promise<boolean> {
  const key = verifyKey(e, identity);
  let v = cache.get(key);
  if (!v) {
    v = verifyEnvelope(e.env, identity);
    cache.set(key, v);
  }
  return v;
}

export async function replayTeamLog(
  folder: TeamFolder,
  expectedCreator?: string,
  ownTexts?: string,
): Promise<Replay | null> {
  const genesis = await readTeamRecord(folder);
  if (
    !genesis ||
    (expectedCreator !== undefined && genesis.creator.id !== expectedCreator)
  )
    return null;
  const read = await readTeamLogs(folder, genesis);
  const heads = folder.accepted?.heads;
  const refused = heads ? rolledBack(heads, read.authors, read.logs) : [];
  if (refused.length) throw new LogRolledBack(refused);
  const start = performance.now();
  const result = await replayEntries(genesis, read.authors, read.logs, read.rejected);
  // For the benchmark and the profiler: the replay alone, without the folder reads.
  performance.measure("team:replay", { start, end: performance.now() });
  if (!result) return null;
  result.notLogs = read.notLogs;
  const own = ownTexts === undefined ? undefined : read.byAuthor.get(ownTexts);
  if (own) result.own = new Map(own.entries.map((e) => [e.record.seq, e.text]));
  return result;
}

/** The replay proper, over logs already read; every device reaches the same result from the same files. */
export async function replayEntries(
  genesis: TeamRecord,
  authors: string[],
  logs: LogEntry[][],
  readRejected: Rejection[],
): Promise<Replay | null> {
  const permanent = new Map<string, string>();
  const cache: VerifyCache = new Map();
  // Each author's key is fixed by the one member-add that may admit it: check every signature against
  // it at once, in parallel; the replay then only looks the answers up.
  const candidates = new Map<string, PublicIdentity>([
    [genesis.creator.id, genesis.creator],
  ]);
  for (const log of logs) {
    for (const e of log) {
      const identity = isObject(e.record.data)
        ? e.record.data.identity
        : undefined;
      if (
        e.record.kind === "member-add" &&
        isObject(identity) &&
        typeof identity.id === "string"
      )
        if (!candidates.has(identity.id))
          candidates.set(identity.id, identity as unknown as PublicIdentity);
    }
  }
  const checkable: { e: LogEntry; identity: PublicIdentity }[] = [];
  for (const e of logs.flat()) {
    const identity = candidates.get(e.author);
    if (
      identity &&
      e.env.author === identity.id &&
      (await isValidIdentity(identity))
    )
      checkable.push({ e, identity });
  }
  const verifyStart = performance.now();
  const answers = await signedBy(
    checkable.map(({ e, identity }) => ({ file: e, identity })),
  );
  performance.measure("team:verify", {
    start: verifyStart,
    end: performance.now(),
  });
  checkable.forEach(({ e, identity }, i) =>
    cache.set(verifyKey(e, identity), Promise.resolve(answers[i])),
  );
  const index = new Map(authors.map((a, i) => [a, i]));
  for (let round = 0; round < MAX_ROUNDS; round++) {
    const w: World = {
      team: {
        members: [
          {
            id: genesis.creator.id,
            name: genesis.creatorName ?? "Ersteller",
            admin: true,
          },
        ],
        groups: [],
        areas: [],
        grants: [],
        leaseHours: 24,
      },
      identities: { [genesis.creator.id]: publicOf(genesis.creator) },
      keys: [],
      content: {},
    };
    const taken = authors.map(() => 0);
    // deps name an author's entry by its number: a broken file passed over leaves a gap in the numbers.
    const takenSeq = authors.map(() => 0);
    const rejected: Rejection[] = [];
    const events: TeamEvent[] = [];
    const accepted: LogEntry[] = [];
    const revs = new Map<string, Revocation[]>();
    let picked = 0;
    const ready = (e: LogEntry) =>
      Object.entries(e.record.deps).every(([a, n]) => {
        if (typeof n !== "number") return false;
        const i = index.get(a);
        // A stranger's log is not read: nothing in it could be taken, so nothing waits for it.
        if (i === undefined) return !candidates.has(a);
        return takenSeq[i] >= n;
      });
    for (;;) {
      let pick = -1;
      for (let i = 0; i < authors.length; i++) {
        const e = logs[i][taken[i]];
        if (e && ready(e)) {
          pick = i;
          break;
        }
      }
      if (pick < 0) break;
      // A long replay gives the page's thread back now and then, so the window never stalls on it.
      if (++picked % YIELD_EVERY === 0)
        await new Promise((r) => setTimeout(r, 0));
      const e = logs[pick][taken[pick]++];
      takenSeq[pick] = e.record.seq;
      const { seq, kind, data, at } = e.record;
      const identity = w.identities[e.author];
      let error: string | null = permanent.get(`${e.author}#${seq}`) ?? null;
      if (!error && !identity) error = R.noAuthor;
      if (!error && !(await verified(cache, e, identity))) error = R.badSig;
      if (
        !error &&
        kind === "member-add" &&
        !(isObject(data) && (await isValidIdentity(data.identity)))
      )
        error = R.keyMismatch;
      let before: TeamState | null = null;
      if (!error) {
        if (RIGHT_KINDS.has(kind)) before = structuredClone(w.team);
        error = applyTeamEntry(w, e.author, seq, kind, data);
      }
      // Taken after the revocation it raced with: the same verdict as when taken before it.
      if (
        error === R.noRight &&
        concurrentWith(revs.get(`${e.author}|${scopeOf(kind, data)}`), e)
      )
        error = R.concurrent;
      if (error) rejected.push({ author: e.author, seq, reason: error });
      else {
        accepted.push(e);
        if (before) {
          for (const r of revocations(before, w.team, e)) {
            const k = `${r.member}|${r.scope}`;
            revs.set(k, [...(revs.get(k) ?? []), r]);
          }
        }
      }
      if (kind !== "keys") {
        events.push({
          author: e.author,
          seq,
          kind,
          data,
          ...(typeof at === "number" && Number.isFinite(at) ? { at } : {}),
          ...(error ? { error } : {}),
        });
      }
    }
    let added = false;
    for (const e of accepted) {
      if (
        concurrentWith(
          revs.get(`${e.author}|${scopeOf(e.record.kind, e.record.data)}`),
          e,
        )
      ) {
        permanent.set(`${e.author}#${e.record.seq}`, R.concurrent);
        added = true;
      }
    }
    if (added) continue;
    const pending: Rejection[] = [];
    const tips: Record<string, number> = {};
    // Only members' logs are held to, and only entries their authors signed.
    const heads = Object.fromEntries(
      authors.flatMap((a, i) => {
        const last = logs[i].at(-1);
        return last && Object.hasOwn(w.identities, a)
          ? [[a, { seq: last.record.seq, digest: last.digest }] as const]
          : [];
      }),
    );
    authors.forEach((a, i) => {
      tips[a] = logs[i].length;
      for (let j = taken[i]; j < logs[i].length; j++)
        pending.push({
          author: a,
          seq: logs[i][j].record.seq,
          reason: R.waiting,
        });
    });
    return {
      genesis,
      team: w.team,
      identities: w.identities,
      tips,
      heads,
      keys: w.keys,
      content: w.content,
      rejected: [...readRejected, ...rejected],
      pending,
      events,
      notLogs: [],
    };
  }
  return null;
}
