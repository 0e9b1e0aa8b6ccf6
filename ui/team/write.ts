// Writing to the team folder: this member's next entry, and putting back what the folder lost from the
// texts this device kept, unchanged, so that nothing is ever signed again.
import { signEnvelope } from "./crypto";
import type { FullIdentity } from "./crypto";
import { acceptedHead } from "./folder";
import { Refused, may } from "./policy";
import type { TeamFolder } from "./folder";
import { replayTeamLog } from "./log";
import { COPIES, MAX_ENTRY, MAX_SEQ, copyName, readTeamLogs, seqName } from "./logFiles";
import type { ReadLog } from "./logFiles";
import { RECORD_COPIES, teamRecordOf } from "./records";
import type { EntryRecord, Replay } from "./types";

const NO_TEAM = "Der Team-Ordner ist nicht lesbar";

/**
 * Where this device's next entry goes: right after the numbers in a row from the first (a broken one
 * too, so no gap hides it), past any name taken further on, chained to its last entry.
 */
function nextPlace(own: ReadLog, accepted: number) {
  // Never a number this device once wrote at: another device may hold what stood there.
  let seq = Math.max(own.run, own.entries.at(-1)?.record.seq ?? 0, accepted) + 1;
  while (own.names.has(seqName(seq))) seq++;
  if (seq > MAX_SEQ) throw new Error("Protokoll voll");
  return { seq, prev: own.entries.at(-1)?.digest ?? null };
}

/**
 * Appends an entry of this member. Its deps name only entries this device's replay took, so that no
 * entry another member planted can hold it back. The text is kept before it goes into the folder: a
 * crash between the two leaves it to be put back, never a number used twice.
 */
export async function appendTeamEntry(
  folder: TeamFolder,
  me: FullIdentity,
  kind: string,
  data: unknown,
  /** Whether the rule book is asked first: what the device sets out to do is; tests write anything. */
  checked = false,
): Promise<number> {
  const found = await teamRecordOf(folder);
  const rp = found && (await replayTeamLog(folder, found.record.creator.id));
  if (!found || !rp) throw new Error(NO_TEAM);
  const why = checked ? may(rp.team, me.id, kind, data) : null;
  if (why) throw new Refused(why);
  const read = await readTeamLogs(folder, found.record, [me]);
  const own = read.byAuthor.get(me.id) ?? {
    entries: [],
    sources: new Map(),
    names: new Set<string>(),
    run: 0,
    copied: new Set<string>(),
    highest: 0,
  };
  const { seq, prev } = nextPlace(own, acceptedHead(folder, me.id)?.seq ?? 0);
  const deps = { ...rp.taken };
  delete deps[me.id];
  const record: EntryRecord = { seq, prev, deps, kind, data, at: Date.now() };
  const text = JSON.stringify(await signEnvelope(me, record));
  if (text.length > MAX_ENTRY) throw new Error("Eintrag zu groß");
  await folder.keep?.(text);
  try {
    await folder.create(`log/${me.id}/${seqName(seq)}`, text);
  } catch (e) {
    await folder.forget?.(text);
    throw e;
  }
  return seq;
}

async function hasRecordCopy(folder: TeamFolder, text: string) {
  const names = await folder.list(RECORD_COPIES).catch(() => [] as string[]);
  for (const n of names)
    if ((await folder.read(`${RECORD_COPIES}/${n}`).catch(() => null)) === text) return true;
  return false;
}

/**
 * Puts back what the folder lost of the entries this device read: a text whose place is free goes
 * there again, one whose place holds something else is left as a copy beside it. The team record too,
 * where its file is gone. Answers how many texts were put back.
 */
export async function putBack(
  folder: TeamFolder,
  creator: string,
  seen?: Replay,
): Promise<number> {
  const found = await teamRecordOf(folder, creator);
  if (!found) return 0;
  let count = 0;
  const tryCreate = (rel: string, text: string) =>
    folder.create(rel, text).then(
      () => {
        count++;
        return true;
      },
      () => false,
    );
  if (!found.atPlace) {
    const atPlace = await folder.read("team.json").catch(() => "");
    if (atPlace === null) await tryCreate("team.json", found.text);
    else if (!(await hasRecordCopy(folder, found.text)))
      for (let n = 0; n < 1000; n++)
        if (await tryCreate(`${RECORD_COPIES}/${n}.json`, found.text)) break;
  }
  const read = seen?.read?.logs ?? (await readTeamLogs(folder, found.record));
  for (const [author, log] of read.byAuthor) {
    for (const e of log.entries) {
      if (log.sources.get(e.record.seq) === "place") continue;
      const seq = e.record.seq;
      const place = `log/${author}/${seqName(seq)}`;
      if (!log.names.has(seqName(seq)) && (await tryCreate(place, e.text))) continue;
      // Put back meanwhile, by another refresh of this device or by another device.
      if ((await folder.read(place).catch(() => null)) === e.text) continue;
      if (log.copied.has(e.digest)) continue;
      // The first free name: junk someone put under one does not stop the copy.
      for (let n = 0; n < 1000; n++)
        if (await tryCreate(`${COPIES}/${author}/${copyName(seq, e.digest, n)}`, e.text)) break;
    }
  }
  return count;
}

/** This member's change, written only where the rule book allows it. */
export const writeChange = (folder: TeamFolder, me: FullIdentity, kind: string, data: unknown) =>
  appendTeamEntry(folder, me, kind, data, true);
