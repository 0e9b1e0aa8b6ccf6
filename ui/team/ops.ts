// Changes that take more than one entry: the key ring, key publishing, rotation and catch-up.
import { publicOf } from "./crypto";
import type { FullIdentity, PublicIdentity } from "./crypto";
import { acceptedGen } from "./folder";
import type { TeamFolder } from "./folder";
import {
  newAreaKey,
  openWithRing,
  sealItem,
  unwrapKey,
  wrapKey,
  latestKey,
} from "./keys";
import type { AreaKey } from "./keys";
import { canRead, lostReaders, replayTeamLog } from "./log";
import { writeChange } from "./write";
import type { Replay, Right, Subject, TeamState } from "./log";
import type { JoinRequest } from "./records";

export async function myKeyRing(
  rp: Replay,
  me: FullIdentity,
): Promise<AreaKey[]> {
  const ring: AreaKey[] = [];
  for (const w of rp.keys) {
    if (w.to !== me.id) continue;
    const k = await unwrapKey(w, me);
    if (k) ring.push(k);
  }
  return ring;
}

export const highestGeneration = (rp: Replay, areaId: string) =>
  rp.keys.reduce(
    (g, k) =>
      k.areaId === areaId && Number.isInteger(k.gen) && k.gen > g ? k.gen : g,
    0,
  );

export function areaReaders(rp: Replay, areaId: string): PublicIdentity[] {
  return rp.team.members
    .filter(
      (m) =>
        !m.removed && canRead(rp.team, m.id, areaId) && rp.identities[m.id],
    )
    .map((m) => rp.identities[m.id]);
}

export async function publishKey(
  folder: TeamFolder,
  me: FullIdentity,
  k: AreaKey,
  readers: PublicIdentity[],
) {
  if (!readers.length) return;
  const wrapped = [];
  for (const r of readers) wrapped.push(await wrapKey(k, r));
  await writeChange(folder, me, "keys", {
    areaId: k.areaId,
    gen: k.gen,
    wrapped,
  });
}

export async function writeItem(
  folder: TeamFolder,
  me: FullIdentity,
  ring: AreaKey[],
  areaId: string,
  itemId: string,
  text: string | null,
) {
  if (text === null) {
    await writeChange(folder, me, "content", {
      areaId,
      itemId,
      sealed: null,
    });
    return;
  }
  const k = latestKey(ring, areaId);
  if (!k) throw new Error("Kein Schlüssel für diesen Bereich");
  // A ring rebuilt from a folder that lost the newest key must not fall back to one a former reader holds.
  if (k.gen < acceptedGen(folder, areaId))
    throw new Error("Der neueste Schlüssel dieses Bereichs fehlt im Ordner");
  await writeChange(folder, me, "content", {
    areaId,
    itemId,
    sealed: await sealItem(k, text),
  });
}

export interface OpenedItem {
  id: string;
  text: string;
  author: string;
}

export async function readItems(
  rp: Replay,
  ring: AreaKey[],
  areaId: string,
): Promise<OpenedItem[]> {
  const out: OpenedItem[] = [];
  for (const [id, slot] of Object.entries(rp.content[areaId] ?? {})) {
    if (!slot.sealed) continue;
    const text = await openWithRing(ring, areaId, slot.sealed);
    if (text !== null) out.push({ id, text, author: slot.author });
  }
  return out.sort((a, b) => a.id.localeCompare(b.id));
}

async function replayed(folder: TeamFolder, creator: string): Promise<Replay> {
  const rp = await replayTeamLog(folder, creator);
  if (!rp) throw new Error("Der Team-Ordner ist nicht lesbar");
  return rp;
}

export async function createArea(
  folder: TeamFolder,
  me: FullIdentity,
  creator: string,
  name: string,
  id: string = crypto.randomUUID(),
) {
  await writeChange(folder, me, "area-create", {
    area: { id, name: name.trim() },
  });
  const rp = await replayed(folder, creator);
  const k = newAreaKey(id, 1);
  await publishKey(folder, me, k, areaReaders(rp, id));
  return k;
}

export async function rotateKeys(
  folder: TeamFolder,
  me: FullIdentity,
  creator: string,
  before: TeamState,
) {
  const rp = await replayed(folder, creator);
  const areas = [...new Set(lostReaders(before, rp.team).map((x) => x.areaId))];
  const gens: number[] = [];
  for (const areaId of areas) {
    const gen = Math.max(
      highestGeneration(rp, areaId),
      acceptedGen(folder, areaId),
    );
    const k = newAreaKey(areaId, gen + 1);
    await publishKey(folder, me, k, areaReaders(rp, areaId));
    gens.push(k.gen);
  }
  return gens;
}

export async function giveMissingKeys(
  folder: TeamFolder,
  me: FullIdentity,
  creator: string,
  memberId: string,
) {
  const rp = await replayed(folder, creator);
  const identity = rp.identities[memberId];
  if (!identity) return 0;
  let count = 0;
  for (const k of await myKeyRing(rp, me)) {
    if (!canRead(rp.team, memberId, k.areaId)) continue;
    if (
      rp.keys.some(
        (w) => w.to === memberId && w.areaId === k.areaId && w.gen === k.gen,
      )
    )
      continue;
    await publishKey(folder, me, k, [identity]);
    count++;
  }
  return count;
}

function subjectMembers(t: TeamState, s: Subject): string[] {
  if (s.kind === "member") return [s.id];
  return t.groups.find((g) => g.id === s.id)?.memberIds ?? [];
}

export async function grant(
  folder: TeamFolder,
  me: FullIdentity,
  creator: string,
  areaId: string,
  subject: Subject,
  right: Right | null,
) {
  const before = (await replayed(folder, creator)).team;
  await writeChange(folder, me, "grant-set", { areaId, subject, right });
  const after = (await replayed(folder, creator)).team;
  for (const m of subjectMembers(after, subject))
    await giveMissingKeys(folder, me, creator, m);
  await rotateKeys(folder, me, creator, before);
}

export async function saveGroup(
  folder: TeamFolder,
  me: FullIdentity,
  creator: string,
  group: { id: string; name: string; memberIds: string[] },
) {
  const before = (await replayed(folder, creator)).team;
  await writeChange(folder, me, "group-set", group);
  const after = (await replayed(folder, creator)).team;
  for (const m of subjectMembers(after, { kind: "group", id: group.id }))
    await giveMissingKeys(folder, me, creator, m);
  await rotateKeys(folder, me, creator, before);
}

export async function removeMember(
  folder: TeamFolder,
  me: FullIdentity,
  creator: string,
  id: string,
) {
  const before = (await replayed(folder, creator)).team;
  await writeChange(folder, me, "member-remove", { id });
  await rotateKeys(folder, me, creator, before);
}

export async function admit(
  folder: TeamFolder,
  me: FullIdentity,
  creator: string,
  request: JoinRequest,
  admin = false,
) {
  await writeChange(folder, me, "member-add", {
    identity: publicOf(request.identity),
    name: request.name,
    ...(admin ? { admin: true } : {}),
  });
  await giveMissingKeys(folder, me, creator, request.identity.id);
}

export async function setAdmin(
  folder: TeamFolder,
  me: FullIdentity,
  creator: string,
  id: string,
  admin: boolean,
) {
  await writeChange(folder, me, "member-update", { id, admin });
  if (admin) await giveMissingKeys(folder, me, creator, id);
}
