// The device's own record of its membership, and the texts it keeps: how both are read back, with
// whatever part of them is malformed dropped and marked.
import type { FullIdentity, PasswordRecord, PublicIdentity } from "./crypto";
import type { Accepted } from "./folder";
import type { AreaKey } from "./keys";
import type { Replay } from "./log";

export type Protect = { kind: "keychain" } | PasswordRecord | { kind: "none" };

export interface TeamConfig {
  root: string;
  identity: PublicIdentity;
  protect: Protect;
  myName: string;
  creator: string;
  adopted?: Record<string, string>;
  lastSync?: number;
  accepted?: Accepted;
}

const isRecord = (v: unknown): v is Record<string, unknown> =>
  !!v && typeof v === "object" && !Array.isArray(v);
const AUTHOR = /^[A-Za-z0-9_-]{1,64}$/;
const DIGEST = /^[A-Za-z0-9_-]{43}$/;
const isCount = (v: unknown): v is number =>
  typeof v === "number" && Number.isSafeInteger(v) && v >= 1;

/** The accepted heads and key generations; a record written before they were kept has none. */
function readAccepted(raw: unknown): Accepted | undefined {
  if (!isRecord(raw)) return undefined;
  const heads = Object.entries(isRecord(raw.heads) ? raw.heads : {}).flatMap(
    ([author, h]) =>
      AUTHOR.test(author) &&
      isRecord(h) &&
      isCount(h.seq) &&
      typeof h.digest === "string" &&
      DIGEST.test(h.digest)
        ? [[author, { seq: h.seq, digest: h.digest }] as const]
        : [],
  );
  const gens = Object.entries(isRecord(raw.keyGens) ? raw.keyGens : {}).filter(
    ([area, g]) => area.length >= 1 && area.length <= 64 && isCount(g),
  );
  return {
    heads: Object.fromEntries(heads),
    keyGens: Object.fromEntries(gens) as Record<string, number>,
  };
}

/** What a refresh adds to the accepted record: every author's last entry and the newest keys held. */
export function acceptedAfter(
  old: Accepted | undefined,
  rp: Replay,
  ring: AreaKey[],
): Accepted {
  const heads = new Map(Object.entries(old?.heads ?? {}));
  for (const [author, h] of Object.entries(rp.heads))
    if ((heads.get(author)?.seq ?? 0) <= h.seq) heads.set(author, h);
  const keyGens = new Map(Object.entries(old?.keyGens ?? {}));
  for (const k of ring)
    if ((keyGens.get(k.areaId) ?? 0) < k.gen) keyGens.set(k.areaId, k.gen);
  return {
    heads: Object.fromEntries(heads),
    keyGens: Object.fromEntries(keyGens),
  };
}

/** A stored configuration, or null; a legacy one still holding its private keys comes back with them. */
export function readConfig(
  raw: unknown,
): { cfg: TeamConfig; legacy: FullIdentity | null; mended?: true } | null {
  const read = readConfigFields(raw);
  if (!read) return null;
  const c = raw as Record<string, unknown>;
  const id = c.identity as Record<string, unknown>;
  // A field there but of another type is read as absent: the file is then kept aside as it was.
  const wrong =
    typeof id.sign !== "string" ||
    typeof id.box !== "string" ||
    (c.myName !== undefined && typeof c.myName !== "string") ||
    (c.adopted !== undefined && !isRecord(c.adopted)) ||
    (c.lastSync !== undefined && !read.cfg.lastSync) ||
    (c.accepted !== undefined && !read.cfg.accepted);
  return wrong ? { ...read, mended: true } : read;
}

function readConfigFields(
  raw: unknown,
): { cfg: TeamConfig; legacy: FullIdentity | null } | null {
  const c = raw as Record<string, unknown> | null;
  if (
    !c ||
    typeof c !== "object" ||
    typeof c.root !== "string" ||
    typeof c.creator !== "string"
  )
    return null;
  const id = c.identity as Record<string, unknown> | null;
  if (!id || typeof id !== "object" || typeof id.id !== "string") return null;
  const identity = {
    id: id.id,
    sign: typeof id.sign === "string" ? id.sign : "",
    box: typeof id.box === "string" ? id.box : "",
  };
  const adopted =
    c.adopted && typeof c.adopted === "object" && !Array.isArray(c.adopted)
      ? Object.fromEntries(
          Object.entries(c.adopted).filter(([, v]) => typeof v === "string"),
        )
      : undefined;
  const accepted = readAccepted(c.accepted);
  const base = {
    root: c.root,
    identity,
    myName: typeof c.myName === "string" ? c.myName : "",
    creator: c.creator,
    ...(adopted ? { adopted: adopted as Record<string, string> } : {}),
    ...(typeof c.lastSync === "number" && Number.isFinite(c.lastSync)
      ? { lastSync: c.lastSync }
      : {}),
    ...(accepted ? { accepted } : {}),
  };

  const p = c.protect as Record<string, unknown> | undefined;
  if (p && (p.kind === "keychain" || p.kind === "password")) {
    return { cfg: { ...base, protect: p as unknown as Protect }, legacy: null };
  }
  if (
    id.signPriv &&
    id.boxPriv &&
    typeof id.signPriv === "object" &&
    typeof id.boxPriv === "object"
  ) {
    const legacy = {
      ...identity,
      signPriv: id.signPriv as JsonWebKey,
      boxPriv: id.boxPriv as JsonWebKey,
    };
    return { cfg: { ...base, protect: { kind: "none" } }, legacy };
  }
  return null;
}

export interface Kept {
  /** This member's own entries, as the file has always held them. */
  entries: string[];
  /** Every other author's entries this device read. */
  others: string[];
  record: string | null;
}

/** The texts kept for the member; anything else in the file counts as none. */
export function readHeld(raw: unknown, member: string): Kept & { foreign: boolean } {
  const none = { entries: [], others: [], record: null, foreign: false };
  if (!isRecord(raw) || !Array.isArray(raw.entries)) return none;
  const texts = (v: unknown) =>
    Array.isArray(v) ? v.filter((t): t is string => typeof t === "string") : [];
  const record = typeof raw.record === "string" ? raw.record : null;
  // Another member's file still holds signed texts, each checked as it is read; none of them is ours.
  if (raw.member !== member)
    return { entries: [], others: [...texts(raw.entries), ...texts(raw.others)], record, foreign: true };
  return { entries: texts(raw.entries), others: texts(raw.others), record, foreign: false };
}

