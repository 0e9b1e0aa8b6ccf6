// Reading the member logs: every author's entries in a chain from the first, each signed by the author,
// taken from the folder, from the copies devices left in it and from the texts this device kept.
import { isValidIdentity, parseEnvelope, sha256 } from "./crypto";
import type { Envelope, PublicIdentity } from "./crypto";
import type { TeamFolder } from "./folder";
import type { TeamRecord } from "./records";
import { verifyMany } from "./verifyPool";
import type { EntryRecord, LogEntry, Rejection } from "./types";

export const MAX_ENTRY = 400_000;
export const MAX_SEQ = 99_999_999;
export const seqName = (seq: number) => `${String(seq).padStart(8, "0")}.json`;
const AUTHOR_DIR = /^[A-Za-z0-9_-]{1,64}$/;
const SEQ_FILE = /^\d{8}\.json$/;
/** Where a device leaves a copy of an entry whose own place holds something else. */
export const COPIES = "kept";
const COPY_FILE = /^(\d{8})-([A-Za-z0-9_-]{43})-(\d{1,4})\.json$/;
export const copyName = (seq: number, digest: string, n: number) =>
  `${String(seq).padStart(8, "0")}-${digest}-${n}.json`;

export const isObject = (v: unknown): v is Record<string, unknown> =>
  !!v && typeof v === "object" && !Array.isArray(v);
export const isCount = (v: unknown): v is number =>
  typeof v === "number" && Number.isSafeInteger(v) && v >= 1;
const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** The names in log/ that may be authors' folders; one that cannot be listed is passed over when read. */
export async function listAuthors(folder: TeamFolder): Promise<string[]> {
  return (await folder.list("log")).filter((n) => AUTHOR_DIR.test(n)).sort(byText);
}

/** Runs the calls with at most `limit` in flight; answers in input order. */
export async function mapLimited<T, U>(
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
export const READS_IN_FLIGHT = 16;

/** A text that is well formed as the author's entry at its number, its chain and signature not yet checked. */
export interface Parsed {
  record: EntryRecord;
  env: Envelope;
  text: string;
  digest: string;
}

/** Where a text was found: at its own place, as a copy in the folder, or only among this device's texts. */
export type Source = "place" | "copy" | "device";

interface Candidate extends Parsed {
  source: Source;
}

export async function parseEntry(
  text: string | null,
  author: string,
  seq?: number,
): Promise<Parsed | null> {
  if (text === null || text.length > MAX_ENTRY) return null;
  const parsed = parseEnvelope(text);
  const record = parsed?.payload as EntryRecord | undefined;
  if (
    !parsed ||
    parsed.env.author !== author ||
    !isObject(record) ||
    !isCount(record.seq) ||
    record.seq > MAX_SEQ ||
    (seq !== undefined && record.seq !== seq) ||
    !(record.prev === null || typeof record.prev === "string") ||
    !isObject(record.deps) ||
    typeof record.kind !== "string"
  )
    return null;
  return { record, env: parsed.env, text, digest: await sha256(text) };
}

export interface Files {
  /** The well-formed candidates at each number, one per text. */
  bySeq: Map<number, Candidate[]>;
  /** The numbered names in the author's folder, read or not. */
  names: Set<string>;
  /** How many numbers stand in a row from the first, in the folder or among the copies and kept texts. */
  run: number;
  /** Every number something stands at, in order. */
  present: number[];
  /** The digests of which a good copy is in the folder. */
  copied: Set<string>;
}

/** The copies devices left of the author's entries, each checked against the digest its name gives. */
async function readCopies(folder: TeamFolder, author: string): Promise<Parsed[]> {
  const names = await folder.list(`${COPIES}/${author}`).catch(() => [] as string[]);
  const wanted = new Map<string, string[]>();
  for (const n of names) {
    const m = COPY_FILE.exec(n);
    if (!m) continue;
    const key = `${Number(m[1])}|${m[2]}`;
    wanted.set(key, [...(wanted.get(key) ?? []), n]);
  }
  const found = await mapLimited([...wanted], READS_IN_FLIGHT, async ([key, files]) => {
    const [seq, digest] = key.split("|");
    // One good copy is enough; junk under a copy's name is passed over.
    for (const n of files) {
      const text = await folder.read(`${COPIES}/${author}/${n}`).catch(() => null);
      const p = await parseEntry(text, author, Number(seq));
      if (p && p.digest === digest) return p;
    }
    return null;
  });
  return found.filter((p): p is Parsed => !!p);
}

/** The author's entries wherever found; null when log/<author> is no folder to list. */
export async function readFiles(
  folder: TeamFolder,
  author: string,
  kept: Parsed[],
): Promise<Files | null> {
  let listed: string[];
  try {
    listed = await folder.list(`log/${author}`);
  } catch {
    return null;
  }
  const names = new Set(listed.filter((n) => SEQ_FILE.test(n)));
  const copies = await readCopies(folder, author);
  const elsewhere = [
    ...copies.map((p) => ({ ...p, source: "copy" as const })),
    ...kept.map((p) => ({ ...p, source: "device" as const })),
  ];
  const known = new Set(elsewhere.map((p) => p.record.seq));
  let run = 0;
  while (names.has(seqName(run + 1)) || known.has(run + 1)) run++;
  const numbers = [...names].map((n) => Number(n.slice(0, 8)));
  const present = [...new Set([...numbers, ...known])].filter((n) => n >= 1).sort((a, b) => a - b);
  const atPlace = await mapLimited(
    numbers.filter((n) => n >= 1),
    READS_IN_FLIGHT,
    async (seq) => {
      // An unreadable file (a folder planted in its place, say) is a broken entry, not a broken team.
      const text = await folder.read(`log/${author}/${seqName(seq)}`).catch(() => null);
      const p = await parseEntry(text, author, seq);
      return p ? { ...p, source: "place" as const } : null;
    },
  );
  const bySeq = new Map<number, Candidate[]>();
  for (const c of [...atPlace, ...elsewhere]) {
    if (!c) continue;
    const at = bySeq.get(c.record.seq) ?? [];
    const same = at.find((x) => x.digest === c.digest);
    if (!same) at.push(c);
    else if (c.source === "place") same.source = "place";
    bySeq.set(c.record.seq, at);
  }
  return { bySeq, present, names, run, copied: new Set(copies.map((p) => p.digest)) };
}

// A signature checked once stays checked: the same key and the same text give the same answer.
const checked = new Map<string, boolean>();
const CHECKED_MAX = 500_000;

/** Which of the texts their author's key signed. */
export async function signedBy(
  items: { file: Parsed; identity: PublicIdentity }[],
): Promise<boolean[]> {
  const key = ({ file, identity }: (typeof items)[number]) => `${identity.sign}|${file.digest}`;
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
  return items.map((x) => x.file.env.author === x.identity.id && !!checked.get(key(x)));
}

export interface ReadLog {
  /** In a chain from the first, each signed by the author. */
  entries: LogEntry[];
  /** Where each entry was found, by number. */
  sources: Map<number, Source>;
  names: Set<string>;
  run: number;
  copied: Set<string>;
  /** The highest number anything stands at, junk included. */
  highest: number;
}

/**
 * The author's entries: at each number the one signed text that chains to an earlier one taken. A
 * number with none is passed over, not the end of the log: anyone who can write the folder could put
 * junk where the author's next entry belongs, and the author's entries after it chain past it; the
 * entry put back there later still counts.
 */
function chain(author: string, read: Files, signed: Set<Parsed>, rejected: Rejection[]): ReadLog {
  const entries: LogEntry[] = [];
  const sources = new Map<number, Source>();
  const taken = new Set<string>();
  let lastTaken = 0;
  // Chained to an entry taken, or, where the number before holds nothing that could be taken, to
  // whatever stood there: an entry lost from every copy does not take the author's later ones with it.
  const follows = (seq: number, prev: string | null) =>
    (prev === null ? entries.length === 0 : taken.has(prev)) || lastTaken !== seq - 1;
  let expected = 1;
  for (const seq of read.present) {
    // A number nothing stands at is passed over like a broken one: what follows may still chain.
    if (seq > expected) rejected.push({ author, seq: expected, reason: "gap" });
    expected = seq + 1;
    const all = read.bySeq.get(seq) ?? [];
    const ok = all
      .filter((c) => signed.has(c) && follows(seq, c.record.prev))
      .sort((a, b) => byText(a.digest, b.digest));
    if (!ok.length) {
      // Well formed but not the author's signature: said as such, as the rule book words it.
      const forged = all.length > 0 && !all.some((c) => signed.has(c));
      rejected.push({ author, seq, reason: forged ? "badSig" : "broken" });
      continue;
    }
    // Two texts the author signed at one number: neither counts, on any device, and what names
    // the number as seen need not wait for it.
    const twice = ok.length > 1;
    const { record, env, text, digest, source } = ok[0];
    entries.push({ author, record, env, text, digest, ...(twice ? { refused: "changed" as const } : {}) });
    sources.set(seq, source);
    for (const c of ok) taken.add(c.digest);
    lastTaken = seq;
  }
  return {
    entries,
    sources,
    names: read.names,
    run: read.run,
    copied: read.copied,
    highest: read.present.at(-1) ?? 0,
  };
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

/** The entry texts this device kept, by author, each well formed. */
async function keptByAuthor(texts: Iterable<string>): Promise<Map<string, Parsed[]>> {
  const out = new Map<string, Parsed[]>();
  for (const text of texts) {
    const author = parseEnvelope(text)?.env.author;
    if (typeof author !== "string" || !AUTHOR_DIR.test(author)) continue;
    const p = await parseEntry(text, author);
    if (p) out.set(author, [...(out.get(author) ?? []), p]);
  }
  return out;
}

/** The identity a member-add admits, when it is a well-formed one. */
async function admitted(e: LogEntry): Promise<PublicIdentity | null> {
  const identity = isObject(e.record.data) ? e.record.data.identity : undefined;
  if (
    e.record.kind !== "member-add" ||
    !isObject(identity) ||
    typeof identity.id !== "string" ||
    !(await isValidIdentity(identity))
  )
    return null;
  return identity as unknown as PublicIdentity;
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
  const kept = await keptByAuthor(folder.kept ?? []);
  const names = [...new Set([...(await listAuthors(folder)), ...kept.keys()])].sort(byText);
  const identities = new Map<string, PublicIdentity>([[genesis.creator.id, genesis.creator]]);
  for (const i of also) if (!identities.has(i.id)) identities.set(i.id, i);
  const read = new Map<string, ReadLog>();
  const perAuthor = new Map<string, Rejection[]>();
  const notLogs: string[] = [];
  for (;;) {
    const next = names.filter((a) => identities.has(a) && !read.has(a) && !notLogs.includes(a));
    if (!next.length) break;
    const files = await Promise.all(next.map((a) => readFiles(folder, a, kept.get(a) ?? [])));
    const jobs: { file: Parsed; identity: PublicIdentity }[] = [];
    files.forEach((f, i) => {
      for (const list of f?.bySeq.values() ?? [])
        for (const file of list) jobs.push({ file, identity: identities.get(next[i])! });
    });
    const answers = await signedBy(jobs);
    const signed = new Set(jobs.filter((_, i) => answers[i]).map((j) => j.file));
    for (const [i, author] of next.entries()) {
      const f = files[i];
      if (!f) {
        notLogs.push(author);
        continue;
      }
      const rejected: Rejection[] = [];
      const log = chain(author, f, signed, rejected);
      read.set(author, log);
      perAuthor.set(author, rejected);
      for (const e of log.entries) {
        const identity = await admitted(e);
        if (identity && !identities.has(identity.id)) identities.set(identity.id, identity);
      }
    }
  }
  const authors = [...read.keys()].sort(byText);
  // A stranger's files could only ever be refused: the folder is listed, to tell of it, never read.
  const strangers = names.filter((a) => !read.has(a) && !notLogs.includes(a));
  const listed = await mapLimited(strangers, READS_IN_FLIGHT, (a) =>
    folder.list(`log/${a}`).then(
      (n) => n.some((x) => SEQ_FILE.test(x)),
      () => null,
    ),
  );
  const unknown: Rejection[] = [];
  strangers.forEach((author, i) => {
    if (listed[i] === null) notLogs.push(author);
    else if (listed[i]) unknown.push({ author, seq: 1, reason: "noAuthor" });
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
