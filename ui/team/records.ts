// The team record that founds a team, and the join requests of applicants.
import {
  isValidIdentity,
  parseEnvelope,
  publicOf,
  signEnvelope,
  verifyEnvelope,
} from "./crypto";
import type { FullIdentity, PublicIdentity } from "./crypto";
import type { TeamFolder } from "./folder";

export interface TeamRecord {
  teamId: string;
  name: string;
  creator: PublicIdentity;
  creatorName?: string;
  createdAt: number;
}

export interface JoinRequest {
  identity: PublicIdentity;
  name: string;
  at: number;
  /** The team asked to join; a request written before requests named one has none. */
  teamId?: string;
}

export const isText = (v: unknown, min: number, max: number): v is string =>
  typeof v === "string" && v.length >= min && v.length <= max;

export async function writeTeamRecord(
  folder: TeamFolder,
  me: FullIdentity,
  name: string,
  teamId: string,
  creatorName?: string,
): Promise<void> {
  const record: TeamRecord = {
    teamId,
    name,
    creator: publicOf(me),
    ...(creatorName ? { creatorName } : {}),
    createdAt: Date.now(),
  };
  await folder.create(
    "team.json",
    JSON.stringify(await signEnvelope(me, record)),
  );
}

/** The team record a text holds, when its creator signed it. */
export async function parseTeamRecord(text: string | null): Promise<TeamRecord | null> {
  if (text === null) return null;
  const parsed = parseEnvelope(text);
  if (!parsed) return null;
  const p = parsed.payload as TeamRecord;
  if (!p || typeof p !== "object" || Array.isArray(p)) return null;
  if (!isText(p.teamId, 1, 64) || !isText(p.name, 1, 200)) return null;
  if (p.creatorName !== undefined && !isText(p.creatorName, 1, 200))
    return null;
  if (
    !p.creator ||
    typeof p.creator !== "object" ||
    !(await isValidIdentity(p.creator))
  )
    return null;
  if (!(await verifyEnvelope(parsed.env, p.creator))) return null;
  return p;
}

export async function readTeamRecord(
  folder: TeamFolder,
): Promise<TeamRecord | null> {
  return parseTeamRecord(await folder.read("team.json"));
}

/**
 * The team record of the founder this device joined: the folder's, or where that is gone or another,
 * the one this device kept; `atPlace` tells whether the folder's own file holds it.
 */
export async function teamRecordOf(
  folder: TeamFolder,
  expectedCreator?: string,
): Promise<{ record: TeamRecord; text: string; atPlace: boolean } | null> {
  const creator = expectedCreator ?? folder.creator;
  const fits = (r: TeamRecord | null): r is TeamRecord =>
    !!r && (creator === undefined || r.creator.id === creator);
  const text = await folder.read("team.json").catch(() => null);
  const record = await parseTeamRecord(text);
  if (fits(record)) return { record, text: text!, atPlace: true };
  const kept = folder.record ?? null;
  const keptRecord = await parseTeamRecord(kept);
  if (fits(keptRecord))
    return { record: keptRecord, text: kept!, atPlace: false };
  // The copies devices left where the file holds something else; only the founder's counts.
  if (creator === undefined) return null;
  const names = await folder.list(RECORD_COPIES).catch(() => [] as string[]);
  for (const n of names.filter((x) => RECORD_COPY.test(x)).slice(0, MAX_RECORD_COPIES)) {
    const copy = await folder.read(`${RECORD_COPIES}/${n}`).catch(() => null);
    const r = await parseTeamRecord(copy);
    if (fits(r)) return { record: r, text: copy!, atPlace: false };
  }
  return null;
}

/** Where devices leave copies of the team record when its file holds something else. */
export const RECORD_COPIES = "kept/record";
const RECORD_COPY = /^\d{1,4}\.json$/;
const MAX_RECORD_COPIES = 64;

export async function writeJoinRequest(
  folder: TeamFolder,
  me: FullIdentity,
  name: string,
  teamId?: string,
): Promise<void> {
  const trimmed = name.trim();
  if (!trimmed || trimmed.length > 200)
    throw new Error("Name fehlt oder ist zu lang");
  const request: JoinRequest = {
    identity: publicOf(me),
    name: trimmed,
    at: Date.now(),
    ...(teamId ? { teamId } : {}),
  };
  await folder.create(
    `join/${me.id}.json`,
    JSON.stringify(await signEnvelope(me, request)),
  );
}

export async function readJoinRequests(
  folder: TeamFolder,
  team: { members: { id: string }[] },
  teamId?: string,
): Promise<JoinRequest[]> {
  const out: JoinRequest[] = [];
  for (const file of await folder.list("join")) {
    const m = /^([A-Za-z0-9_-]{22})\.json$/.exec(file);
    if (!m) continue;
    try {
      const text = await folder.read(`join/${file}`);
      if (text === null) continue;
      const parsed = parseEnvelope(text);
      if (!parsed) continue;
      const p = parsed.payload as JoinRequest;
      if (!p || typeof p !== "object" || !p.identity || p.identity.id !== m[1])
        continue;
      if (
        !(await isValidIdentity(p.identity)) ||
        !(await verifyEnvelope(parsed.env, p.identity))
      )
        continue;
      if (!isText(p.name, 1, 200) || !p.name.trim()) continue;
      if (team.members.some((x) => x.id === m[1])) continue;
      // Another team's request, copied into this folder, is not offered.
      if (p.teamId !== undefined && p.teamId !== teamId) continue;
      out.push({
        identity: publicOf(p.identity),
        name: p.name,
        at: Number.isFinite(p.at) ? p.at : 0,
      });
    } catch {
      continue;
    }
  }
  return out.sort((a, b) => a.at - b.at);
}
