import {
  acceptLibFolder,
  acceptLibraryItem,
  acceptNode,
  acceptSyncedDoc,
  type Fault,
} from "../documents/accept";
import type { DocStoreState, TabImages } from "../documents/model";
import { sameCanonical } from "./merge";
import type { SyncedDoc, SyncedState } from "./syncedState";

export const SYNC_FILE = "vellicor.vlsync";
const FORMAT = "vellicor-sync";
const INFO = "vellicor-sync-v1";
const SLICE = 32_768;
type Bytes = Uint8Array<ArrayBuffer>;

export type SyncFileError = "format" | "newer" | "corrupt" | "key";

export function toBase64(bytes: Bytes): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += SLICE) {
    binary += String.fromCharCode(...bytes.subarray(i, i + SLICE));
  }
  return btoa(binary);
}

export function fromBase64(text: string): Bytes {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function toBase64Url(bytes: Bytes): string {
  return toBase64(bytes)
    .replace(/\+/g, "-")
    .replace(/\//g, "_")
    .replace(/=+$/, "");
}

async function pipe(
  bytes: Bytes,
  stream: GenericTransformStream,
): Promise<Bytes> {
  const input = new ReadableStream<Bytes>({
    start(controller) {
      controller.enqueue(bytes);
      controller.close();
    },
  });
  const reader = input
    .pipeThrough(stream as TransformStream<Bytes, Bytes>)
    .getReader();
  const parts: Bytes[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    size += value.length;
  }
  const out = new Uint8Array(size);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

export const gzipText = (text: string) =>
  pipe(new TextEncoder().encode(text), new CompressionStream("gzip"));

async function deriveKey(key: string, salt: Bytes): Promise<CryptoKey> {
  const material = await crypto.subtle.importKey(
    "raw",
    new TextEncoder().encode(key),
    "HKDF",
    false,
    ["deriveKey"],
  );
  return crypto.subtle.deriveKey(
    {
      name: "HKDF",
      hash: "SHA-256",
      salt,
      info: new TextEncoder().encode(INFO),
    },
    material,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt", "decrypt"],
  );
}

/**
 * Docs in the order of their ids. Tabs are in each device's own order, which
 * a pull keeps; docs in tab order would differ between devices, and each
 * cycle would then write the file over the other's order.
 */
export function byId<T extends { id: string }>(list: T[]): T[] {
  return [...list].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

/** The synced part of the document store: the library, its folders, the tree and the filed prompts. */
export function toSyncedState(
  s: Pick<DocStoreState, "library" | "libFolders" | "nodes" | "tabs"> & {
    images: TabImages;
  },
): SyncedState {
  const docs: SyncedDoc[] = [];
  for (const tab of s.tabs) {
    if (tab.nodeId === undefined) continue;
    const doc: SyncedDoc = {
      id: tab.id,
      nodeId: tab.nodeId,
      title: tab.title,
      content: tab.content,
      vars: tab.vars,
      anchors: tab.anchors,
      images: s.images[tab.id] ?? {},
    };
    if (tab.autoTitle === true) doc.autoTitle = true;
    docs.push(doc);
  }
  return {
    library: s.library,
    folders: s.libFolders.map(({ open: _open, ...folder }) => folder),
    nodes: s.nodes.map(({ open: _open, ...node }) => node),
    docs: byId(docs),
  };
}

export async function encryptSyncFile(
  key: string,
  state: SyncedState,
  revision?: SyncRevision,
): Promise<string> {
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const sealed = revision ? { ...state, revision } : state;
  const plain = await gzipText(JSON.stringify(sealed));
  const aes = await deriveKey(key, salt);
  const data = new Uint8Array(
    await crypto.subtle.encrypt({ name: "AES-GCM", iv }, aes, plain),
  );
  return JSON.stringify({
    format: FORMAT,
    v: 1,
    salt: toBase64(salt),
    iv: toBase64(iv),
    data: toBase64(data),
    // Tells a file sealed with another key from a damaged one.
    keyId: await syncFingerprint(key),
  });
}

const fail = (code: SyncFileError) => new Error(code);
const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";

/**
 * Whether the store's rules took every value that was given as it was given.
 * A field left out takes the store's default and changes nothing given; a
 * given value of the wrong type comes out mended or gone. Null counts as
 * absent, as the store reads it; whether a container is open never travels.
 */
function keptAsGiven(raw: unknown, taken: Record<string, unknown>): boolean {
  if (!isRecord(raw)) return false;
  return Object.entries(raw).every(
    ([field, value]) =>
      value === null ||
      field === "open" ||
      (Object.hasOwn(taken, field) && sameCanonical(value, taken[field])),
  );
}

/**
 * One list of a synced state by the store's own rules. An element given a
 * value of the wrong type is left out, so nothing of another device's broken
 * data is written over this one's; where `standIn` holds an element under
 * its id, that one takes its place, so that leaving it out never reads as a
 * deletion. `fault` hears of each element left out.
 */
function acceptList<T extends { id: string }>(
  raw: unknown,
  accept: (raw: unknown, fault: Fault) => T | null,
  standIn: readonly T[] = [],
  fault: Fault = () => {},
): T[] {
  if (!Array.isArray(raw)) {
    if (raw !== undefined && raw !== null) fault();
    return [];
  }
  const kept = new Map(standIn.map((e) => [e.id, e]));
  const seen = new Set<string>();
  const out: T[] = [];
  for (const entry of raw) {
    let mended = false;
    const taken = accept(entry, () => (mended = true));
    const sound = taken !== null && (!mended || keptAsGiven(entry, taken));
    const id = taken?.id ?? (isRecord(entry) ? entry.id : undefined);
    if (!sound) fault();
    if (!isText(id) || seen.has(id)) continue;
    const element = sound ? taken : kept.get(id);
    if (element === undefined) continue;
    seen.add(id);
    out.push(element);
  }
  return out;
}

/** A synced state from untrusted JSON; see `acceptList` for `standIn` and `fault`. */
export function cleanSyncedState(
  parsed: unknown,
  standIn?: SyncedState,
  fault?: Fault,
): SyncedState {
  if (!isRecord(parsed) && parsed !== undefined) fault?.();
  const o = isRecord(parsed) ? parsed : {};
  const node = (raw: unknown, fault: Fault) => {
    const n = acceptNode(raw, fault);
    if (!n) return null;
    // Whether a node is expanded stays on each device.
    const { open: _open, ...rest } = n;
    return rest;
  };
  const folder = (raw: unknown, fault: Fault) => {
    const f = acceptLibFolder(raw, fault);
    if (!f) return null;
    const { open: _open, ...rest } = f;
    return rest;
  };
  return {
    library: acceptList(o.library, acceptLibraryItem, standIn?.library, fault),
    folders: acceptList(o.folders, folder, standIn?.folders, fault),
    nodes: acceptList(o.nodes, node, standIn?.nodes, fault),
    docs: acceptList(o.docs, acceptSyncedDoc, standIn?.docs, fault),
  };
}

/** The clock of the sync file's writes: how many each device has made. */
export type SyncClock = Record<string, number>;

/**
 * What a sync file carries about its own descent, inside the sealed part: a
 * fresh id per write and the clock it was written at. A file descends from
 * another when its clock is at least the other's for every device.
 */
export interface SyncRevision {
  id: string;
  clock: SyncClock;
}

export function readRevision(raw: unknown): SyncRevision | null {
  if (!isRecord(raw) || !isText(raw.id) || raw.id === "") return null;
  if (!isRecord(raw.clock)) return null;
  const clock: SyncClock = {};
  for (const [device, n] of Object.entries(raw.clock)) {
    if (device === "" || !Number.isSafeInteger(n) || (n as number) < 1) {
      return null;
    }
    clock[device] = n as number;
  }
  return { id: raw.id, clock };
}

/** Whether a file at `later` holds every write that `earlier` held. */
export function descends(later: SyncRevision, earlier: SyncRevision): boolean {
  const covers = Object.entries(earlier.clock).every(
    ([device, n]) => (later.clock[device] ?? 0) >= n,
  );
  if (!covers) return false;
  // The same clock is the same write only when it is the same file.
  const ahead = Object.entries(later.clock).some(
    ([device, n]) => n > (earlier.clock[device] ?? 0),
  );
  return ahead || later.id === earlier.id;
}

/** The clock after one more write by `device`, past everything given. */
export function nextClock(
  device: string,
  ...seen: (SyncRevision | null | undefined)[]
): SyncClock {
  const clock: SyncClock = {};
  for (const r of seen) {
    for (const [d, n] of Object.entries(r?.clock ?? {})) {
      clock[d] = Math.max(clock[d] ?? 0, n);
    }
  }
  clock[device] = (clock[device] ?? 0) + 1;
  return clock;
}

/** The sync file's sealed content as parsed JSON, not yet taken in. */
export async function openSyncFile(
  key: string,
  text: string,
): Promise<unknown> {
  let file: unknown;
  try {
    file = JSON.parse(text);
  } catch {
    throw fail("format");
  }
  const nonEmpty = (v: unknown) => isText(v) && v !== "";
  if (
    !isRecord(file) ||
    file.format !== FORMAT ||
    !nonEmpty(file.salt) ||
    !nonEmpty(file.iv) ||
    !nonEmpty(file.data)
  ) {
    throw fail("format");
  }
  if (file.v !== 1) throw fail("newer");
  let salt: Bytes, iv: Bytes, data: Bytes;
  try {
    salt = fromBase64(file.salt as string);
    iv = fromBase64(file.iv as string);
    data = fromBase64(file.data as string);
  } catch {
    throw fail("corrupt");
  }
  if (iv.length !== 12 || salt.length < 1 || data.length < 16)
    throw fail("corrupt");
  let plain: Bytes;
  try {
    const aes = await deriveKey(key, salt);
    plain = new Uint8Array(
      await crypto.subtle.decrypt({ name: "AES-GCM", iv }, aes, data),
    );
  } catch {
    // The key's fingerprint is this one's: the same key, so the file was damaged.
    const same = isText(file.keyId) && file.keyId === (await syncFingerprint(key));
    throw fail(same ? "corrupt" : "key");
  }
  let parsed: unknown;
  try {
    const json = await pipe(plain, new DecompressionStream("gzip"));
    parsed = JSON.parse(new TextDecoder().decode(json));
  } catch {
    throw fail("corrupt");
  }
  return parsed;
}

export async function decryptSyncFile(
  key: string,
  text: string,
): Promise<SyncedState> {
  return cleanSyncedState(await openSyncFile(key, text));
}

/** The sync key's short fingerprint, e.g. "0A1B-2C3D". */
export async function syncFingerprint(key: string): Promise<string> {
  const digest = new Uint8Array(
    await crypto.subtle.digest(
      "SHA-256",
      new TextEncoder().encode(`vellicor-sync-id:${key}`),
    ),
  );
  const hex = [...digest.subarray(0, 4)]
    .map((b) => b.toString(16).padStart(2, "0"))
    .join("")
    .toUpperCase();
  return `${hex.slice(0, 4)}-${hex.slice(4)}`;
}
