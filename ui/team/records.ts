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

export async function readTeamRecord(
  folder: TeamFolder,
): Promise<TeamRecord | null> {
  const text = await folder.read("team.json");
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

export async function writeJoinRequest(
  folder: TeamFolder,
  me: FullIdentity,
  name: string,
): Promise<void> {
  const trimmed = name.trim();
  if (!trimmed || trimmed.length > 200)
    throw new Error("Name fehlt oder ist zu lang");
  const request: JoinRequest = {
    identity: publicOf(me),
    name: trimmed,
    at: Date.now(),
  };
  await folder.create(
    `join/${me.id}.json`,
    JSON.stringify(await signEnvelope(me, request)),
  );
}

export async function readJoinRequests(
  folder: TeamFolder,
  team: { members: { id: string }[] },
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
