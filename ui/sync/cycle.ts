// One sync cycle over a target, a key and the documents: no store, no screen.
import { canonicalJson, mergeSyncState, sharedState } from "./merge";
import type { SyncedState } from "./syncedState";
import {
  byId,
  cleanSyncedState,
  descends,
  encryptSyncFile,
  nextClock,
  openSyncFile,
  readRevision,
  type SyncRevision,
} from "./syncFile";

/** Where the sync file lives: its text, or null when there is none. */
export interface SyncTarget {
  read: () => Promise<string | null>;
  write: (text: string) => Promise<void>;
}

/** The documents as the cycle sees them: their synced part, a merge applied, and their saving. */
export interface SyncDocuments {
  read: () => SyncedState;
  apply: (state: SyncedState) => void;
  /** Whether everything applied so far is saved. */
  save: () => Promise<boolean>;
}

/** What this device agreed on with the file at its last successful cycle. */
export interface SyncAgreement {
  base?: SyncedState;
  /** The revision of the file that `base` was agreed on with. */
  revision?: SyncRevision;
  lastText?: string;
}

export interface CycleInput {
  key: string;
  target: SyncTarget;
  documents: SyncDocuments;
  agreement: SyncAgreement;
  /** This device's name in the file's clock. */
  device: string;
  /** The highest count of this device's writes that any file may carry. */
  written?: number;
  /** Keeps the name and count of a write before the file is written. */
  reserve: (writer: Writer) => Promise<void>;
  /** Replace the file with this device's state, reading nothing. */
  force?: boolean;
  label: string;
  freshId?: () => string;
}

/** Who writes the file, and the count of that write. */
export interface Writer {
  device: string;
  written: number;
}

/**
 * The name and count for this device's next write. A clock says that a
 * device's writes each hold the one before. A write that was made but never
 * agreed on (a crash, a failure after it) may hold what this device's
 * documents lost since, so the next one is written under a new name: under
 * the old one, another device that saw the lost write would take its items
 * as deleted here.
 */
export function nextWriter(
  device: string,
  written: number | undefined,
  agreed: SyncRevision | undefined,
): Writer {
  const count = written ?? 0;
  if (count > (agreed?.clock[device] ?? 0))
    return { device: crypto.randomUUID(), written: 0 };
  return { device, written: count };
}

export type CycleResult =
  | { changed: false }
  | {
      changed: true;
      agreement: SyncAgreement & { base: SyncedState };
      conflicts: number;
      /** Two heads of the file's history were merged. */
      forked: boolean;
    };

/** The failures after which the file may be replaced with this device's state. */
export const REPLACEABLE = ["key", "corrupt", "format", "stale"];

const EMPTY: SyncedState = { library: [], folders: [], nodes: [], docs: [] };

/**
 * Whether the file and the agreed state are two heads that do not descend
 * from each other. A file behind the agreed state, or one without a
 * revision, is refused: merged, the base would read everything made since
 * as deleted over there.
 */
export function forkOf(
  remote: SyncRevision | null,
  agreed: SyncRevision | undefined,
): boolean {
  // An agreement from before revisions is taken as before.
  if (!agreed) return false;
  if (!remote) throw new Error("stale");
  if (descends(remote, agreed)) return false;
  if (descends(agreed, remote)) throw new Error("stale");
  return true;
}

type Item = SyncedState["library"][number];

/**
 * Two library items that differ in their id alone, as the starter blocks of
 * two devices do. Title, content and kind alone would also drop an item's
 * folder, projects and history kept only here.
 */
export const twins = (a: Item, b: Item) =>
  canonicalJson({ ...a, id: "" }) === canonicalJson({ ...b, id: "" });

/**
 * The cycle's merge. Two heads merge on what both provably hold: an item
 * only one of them holds was never seen by the other, so it is no deletion.
 */
function mergeWith(
  agreed: SyncedState | undefined,
  local: SyncedState,
  remote: SyncedState | null,
  forked: boolean,
  label: string,
  freshId: () => string,
) {
  let mine = local;
  // A first meeting: the same starter blocks under other ids are kept once. Only a twin that
  // this side does not hold stands in for an item: one it holds may merge into something else.
  if (remote && !agreed) {
    const held = new Set(local.library.map((item) => item.id));
    const standIns = remote.library.filter((r) => !held.has(r.id));
    mine = {
      ...local,
      library: local.library.filter(
        (item) => !standIns.some((r) => twins(item, r)),
      ),
    };
  }
  const base = !remote
    ? (agreed ?? mine)
    : forked && agreed
      ? sharedState(agreed, remote)
      : (agreed ?? EMPTY);
  return mergeSyncState(base, mine, remote ?? mine, freshId, label);
}

interface Remote {
  text: string | null;
  state: SyncedState | null;
  revision: SyncRevision | null;
}

async function readRemote(
  key: string,
  text: string | null,
  agreed: SyncedState | undefined,
): Promise<Remote> {
  if (text === null) return { text, state: null, revision: null };
  const plain = await openSyncFile(key, text);
  const revision =
    typeof plain === "object" && plain !== null
      ? readRevision((plain as Record<string, unknown>).revision)
      : null;
  return { text, state: cleanSyncedState(plain, agreed), revision };
}

/**
 * One cycle: read the file, merge it with the agreed base and the documents,
 * apply the result, write the file when it differs, and answer the new
 * agreement, which the caller keeps only after this has returned. Failures
 * throw an error whose message is the failure's code.
 */
export async function runCycle(input: CycleInput): Promise<CycleResult> {
  const { key, target, documents, agreement, device } = input;
  const agreed = agreement.base;
  const text = input.force ? null : await target.read();
  if (
    text !== null &&
    text === agreement.lastText &&
    agreed &&
    canonicalJson(documents.read()) === canonicalJson(agreed)
  ) {
    return { changed: false };
  }
  const remote = await readRemote(key, text, agreed);
  const forked =
    remote.state !== null && agreed !== undefined
      ? forkOf(remote.revision, agreement.revision)
      : false;
  // Taken only now: what was typed while the file was read and opened is part of it.
  const local = documents.read();
  const { state: mergedAsListed, conflicts } = mergeWith(
    agreed,
    local,
    remote.state,
    forked,
    input.label,
    input.freshId ?? (() => crypto.randomUUID()),
  );
  // In the documents' own order, so that a conflict copy costs no second write.
  const merged = { ...mergedAsListed, docs: byId(mergedAsListed.docs) };
  const mergedText = canonicalJson(merged);
  if (mergedText !== canonicalJson(local)) documents.apply(merged);
  let lastText = remote.text ?? undefined;
  let revision = remote.revision ?? undefined;
  // A file without a revision gets one, so the next cycle can tell.
  if (
    !remote.state ||
    !remote.revision ||
    mergedText !== canonicalJson(remote.state)
  ) {
    // Only what this device took in counts: a clock past a file it refused would
    // read that file's work as deleted on the device that wrote it.
    const writer = nextWriter(device, input.written, agreement.revision);
    const used = { id: "", clock: { [writer.device]: writer.written } };
    const clock = nextClock(
      writer.device,
      agreement.revision,
      remote.revision,
      used,
    );
    await input.reserve({
      device: writer.device,
      written: clock[writer.device],
    });
    revision = { id: crypto.randomUUID(), clock };
    lastText = await encryptSyncFile(key, merged, revision);
    await target.write(lastText);
  }
  // The agreed base is never ahead of the saved documents: a restart would read
  // what they still lack as deleted here.
  if (!(await documents.save())) throw new Error("unsaved");
  return {
    changed: true,
    agreement: {
      base: merged,
      ...(revision ? { revision } : {}),
      ...(lastText !== undefined ? { lastText } : {}),
    },
    conflicts,
    forked,
  };
}
