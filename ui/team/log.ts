// Member logs: append-only signed entries, read with their chain, replayed in one order on every device.
import { isValidIdentity, publicOf, verifyEnvelope } from "./crypto";
import type { PublicIdentity } from "./crypto";
import type { Head, TeamFolder } from "./folder";
import { teamRecordOf } from "./records";
import type { TeamRecord } from "./records";

export type * from "./types";
export { REASON_CODES } from "./types";
import type {
  LogEntry,
  ReasonCode,
  Rejection,
  Replay,
  TeamEvent,
  TeamState,
} from "./types";
export { MAX_ENTRY, listAuthors, readTeamLogs } from "./logFiles";
import { isObject, readTeamLogs, signedBy } from "./logFiles";

export {
  canEdit,
  canExport,
  canManage,
  canRead,
  isAdmin,
  leaseExpired,
  lostReaders,
  rightOf,
  rightViaGroups,
} from "./rights";
import { isAdmin, levelOf, rightOf } from "./rights";
import { may } from "./policy";
import { kindOf } from "./kinds";
import type { World } from "./kinds/kind";

export const MAX_ROUNDS = 50;
const YIELD_EVERY = 500;

// ---- applying ----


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


/** Applies one entry; a refusal leaves the world as it was and gives the reason. */
export function applyTeamEntry(
  w: World,
  author: string,
  seq: number,
  kind: string,
  data: unknown,
): ReasonCode | null {
  const why = may(w.team, author, kind, data);
  if (why) return why;
  const k = kindOf(kind);
  if (!k) return "unknown";
  const change = k.parse(data);
  if (isObject(change) && "refused" in change) return change.refused as ReasonCode;
  return k.apply(w, change, author, seq);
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

/** The entry this device accepted as the author's is in the log. */
const holds = (log: LogEntry[], head: Head) =>
  log.some((e) => e.record.seq === head.seq && e.digest === head.digest);

/** The authors whose logs no longer hold the entry this device accepted last from them, anywhere. */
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
    out.push({ author, seq: head.seq, reason: last < head.seq ? "cut" : "changed" });
  }
  return out;
}

/**
 * The team as this device can tell it from the folder and what it kept: never refused for files that
 * went missing or were changed, which it reports, only for a team record it cannot trust.
 */
export async function replayTeamLog(
  folder: TeamFolder,
  expectedCreator?: string,
  ownTexts?: string,
): Promise<Replay | null> {
  const found = await teamRecordOf(folder, expectedCreator);
  if (!found) return null;
  const genesis = found.record;
  const read = await readTeamLogs(folder, genesis);
  const start = performance.now();
  const result = await replayEntries(
    genesis,
    read.authors,
    read.logs,
    read.rejected,
    read.authors.map((a) => read.byAuthor.get(a)!.highest),
  );
  // For the benchmark and the profiler: the replay alone, without the folder reads.
  performance.measure("team:replay", { start, end: performance.now() });
  if (!result) return null;
  result.notLogs = read.notLogs;
  result.texts = [found.text, ...read.logs.flat().map((e) => e.text)];
  const heads = folder.accepted?.heads;
  result.rolledBack = heads ? rolledBack(heads, read.authors, read.logs) : [];
  Object.defineProperty(result, "read", {
    value: { logs: read, recordAtPlace: found.atPlace },
    enumerable: false,
  });
  const own = ownTexts === undefined ? undefined : read.byAuthor.get(ownTexts);
  if (own) result.own = new Map(own.entries.map((e) => [e.record.seq, e.text]));
  return result;
}

/** Each author's key as the one member-add that may admit it fixes it, and every signature checked at once. */
async function checkSignatures(genesis: TeamRecord, logs: LogEntry[][]) {
  const candidates = new Map<string, PublicIdentity>([[genesis.creator.id, genesis.creator]]);
  for (const e of logs.flat()) {
    const identity = isObject(e.record.data) ? e.record.data.identity : undefined;
    if (e.record.kind === "member-add" && isObject(identity) && typeof identity.id === "string")
      if (!candidates.has(identity.id)) candidates.set(identity.id, identity as unknown as PublicIdentity);
  }
  const checkable: { e: LogEntry; identity: PublicIdentity }[] = [];
  for (const e of logs.flat()) {
    const identity = candidates.get(e.author);
    if (identity && e.env.author === identity.id && (await isValidIdentity(identity)))
      checkable.push({ e, identity });
  }
  const verifyStart = performance.now();
  const answers = await signedBy(checkable.map(({ e, identity }) => ({ file: e, identity })));
  performance.measure("team:verify", { start: verifyStart, end: performance.now() });
  const cache: VerifyCache = new Map();
  checkable.forEach(({ e, identity }, i) => cache.set(verifyKey(e, identity), Promise.resolve(answers[i])));
  return { candidates, cache };
}

function founded(genesis: TeamRecord): World {
  return {
    team: {
      members: [{ id: genesis.creator.id, name: genesis.creatorName ?? "Ersteller", admin: true }],
      groups: [],
      areas: [],
      grants: [],
      leaseHours: 24,
    },
    identities: { [genesis.creator.id]: publicOf(genesis.creator) },
    keys: [],
    content: {},
  };
}

/** One pass over the logs in dependency order, with the verdicts that earlier passes made permanent. */
class Round {
  w: World;
  taken: number[];
  // deps name an author's entry by its number: a broken file passed over leaves a gap in the numbers.
  takenSeq: number[];
  rejected: Rejection[] = [];
  events: TeamEvent[] = [];
  accepted: LogEntry[] = [];
  revs = new Map<string, Revocation[]>();
  private index: Map<string, number>;

  constructor(
    genesis: TeamRecord,
    readonly authors: string[],
    readonly logs: LogEntry[][],
    readonly highest: number[],
    readonly candidates: Map<string, PublicIdentity>,
    readonly cache: VerifyCache,
    readonly permanent: Map<string, ReasonCode>,
  ) {
    this.w = founded(genesis);
    this.taken = authors.map(() => 0);
    this.takenSeq = authors.map(() => 0);
    this.index = new Map(authors.map((a, i) => [a, i]));
  }

  /** Whether the dependency is met; "stuck" when it names an entry that is here but cannot be taken yet. */
  private met(e: LogEntry, a: string, n: unknown): boolean | "stuck" {
    // An author's own entries are taken in their order anyway; one lost from every copy holds nothing back.
    if (a === e.author) return true;
    if (typeof n !== "number") return false;
    const i = this.index.get(a);
    // A stranger's log is not read: nothing in it could be taken, so nothing waits for it.
    if (i === undefined) return !this.candidates.has(a);
    if (this.takenSeq[i] >= n) return true;
    const next = this.logs[i][this.taken[i]];
    if (next && next.record.seq <= n) return "stuck";
    // Something stands at that number, or after it, and nothing of the author's up to it is left
    // untaken: the entry it names is lost from every copy here, and waiting would be for ever.
    return n <= this.highest[i];
  }

  // An entry refused as it was read waits for nothing: whatever names it as seen goes on.
  private ready(e: LogEntry, force: boolean) {
    return (
      !!e.refused ||
      Object.entries(e.record.deps).every(([a, n]) => {
        const m = this.met(e, a, n);
        return m === true || (force && m === "stuck");
      })
    );
  }

  /** The author whose next entry goes next, or -1 when none can. */
  pick(): number {
    // Entries that wait on each other, or on one that waits for ever: the first goes on, so that no
    // entry planted by anyone can hold another's back. One waiting for a file not here yet still waits.
    for (const force of [false, true])
      for (let i = 0; i < this.authors.length; i++) {
        const e = this.logs[i][this.taken[i]];
        if (e && this.ready(e, force)) return i;
      }
    return -1;
  }

  private async verdict(e: LogEntry): Promise<{ error: ReasonCode | null; before: TeamState | null }> {
    const { seq, kind, data } = e.record;
    const identity = this.w.identities[e.author];
    let error: ReasonCode | null = e.refused ?? this.permanent.get(`${e.author}#${seq}`) ?? null;
    if (!error && !identity) error = "noAuthor";
    if (!error && !(await verified(this.cache, e, identity))) error = "badSig";
    if (!error && kind === "member-add" && !(isObject(data) && (await isValidIdentity(data.identity))))
      error = "keyMismatch";
    let before: TeamState | null = null;
    if (!error) {
      if (RIGHT_KINDS.has(kind)) before = structuredClone(this.w.team);
      error = applyTeamEntry(this.w, e.author, seq, kind, data);
    }
    // Taken after the revocation it raced with: the same verdict as when taken before it.
    if (error === "noRight" && concurrentWith(this.revs.get(`${e.author}|${scopeOf(kind, data)}`), e))
      error = "concurrent";
    return { error, before };
  }

  async take(i: number) {
    const e = this.logs[i][this.taken[i]++];
    this.takenSeq[i] = e.record.seq;
    const { seq, kind, data, at } = e.record;
    const { error, before } = await this.verdict(e);
    if (error) this.rejected.push({ author: e.author, seq, reason: error });
    else {
      this.accepted.push(e);
      for (const r of before ? revocations(before, this.w.team, e) : []) {
        const k = `${r.member}|${r.scope}`;
        this.revs.set(k, [...(this.revs.get(k) ?? []), r]);
      }
    }
    if (kind !== "keys")
      this.events.push({
        author: e.author,
        seq,
        kind,
        data,
        ...(typeof at === "number" && Number.isFinite(at) ? { at } : {}),
        ...(error ? { error } : {}),
      });
  }

  /** Marks the accepted entries a later revocation raced with; answers whether there were any. */
  racedRevocations(): boolean {
    let added = false;
    for (const e of this.accepted) {
      if (concurrentWith(this.revs.get(`${e.author}|${scopeOf(e.record.kind, e.record.data)}`), e)) {
        this.permanent.set(`${e.author}#${e.record.seq}`, "concurrent");
        added = true;
      }
    }
    return added;
  }

  result(genesis: TeamRecord, readRejected: Rejection[]): Replay {
    const { w, authors, logs } = this;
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
      for (let j = this.taken[i]; j < logs[i].length; j++)
        pending.push({ author: a, seq: logs[i][j].record.seq, reason: "waiting" });
    });
    return {
      genesis,
      team: w.team,
      identities: w.identities,
      tips,
      heads,
      keys: w.keys,
      content: w.content,
      rejected: [...readRejected, ...this.rejected],
      pending,
      events: this.events,
      notLogs: [],
      taken: Object.fromEntries(authors.flatMap((a, i) => (this.takenSeq[i] ? [[a, this.takenSeq[i]]] : []))),
      texts: [],
      rolledBack: [],
    };
  }
}

/** The replay proper, over logs already read; every device reaches the same result from the same files. */
export async function replayEntries(
  genesis: TeamRecord,
  authors: string[],
  logs: LogEntry[][],
  readRejected: Rejection[],
  /** Per author, the highest number anything stands at, junk included. */
  highest: number[] = logs.map((l) => l.at(-1)?.record.seq ?? 0),
): Promise<Replay | null> {
  const permanent = new Map<string, ReasonCode>();
  const { candidates, cache } = await checkSignatures(genesis, logs);
  for (let round = 0; round < MAX_ROUNDS; round++) {
    const r = new Round(genesis, authors, logs, highest, candidates, cache, permanent);
    let picked = 0;
    for (let i = r.pick(); i >= 0; i = r.pick()) {
      // A long replay gives the page's thread back now and then, so the window never stalls on it.
      if (++picked % YIELD_EVERY === 0) await new Promise((ok) => setTimeout(ok, 0));
      await r.take(i);
    }
    if (!r.racedRevocations()) return r.result(genesis, readRejected);
  }
  return null;
}
