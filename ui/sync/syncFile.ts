import type { DocStoreState, TabImages } from "../documents/model";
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
    docs,
  };
}

export async function encryptSyncFile(
  key: string,
  state: SyncedState,
): Promise<string> {
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const plain = await gzipText(JSON.stringify(state));
  const aes = await deriveKey(key, salt);
  const sealed = new Uint8Array(
    await crypto.subtle.encrypt({ name: "AES-GCM", iv }, aes, plain),
  );
  return JSON.stringify({
    format: FORMAT,
    v: 1,
    salt: toBase64(salt),
    iv: toBase64(iv),
    data: toBase64(sealed),
  });
}

const fail = (code: SyncFileError) => new Error(code);
const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";
const textMap = (v: unknown) => isRecord(v) && Object.values(v).every(isText);
const optional = (v: unknown, test: (v: unknown) => boolean) =>
  v === undefined || test(v);

// Elements whose fields have the wrong types never reach the document store.
const validNode = (n: unknown) =>
  isRecord(n) &&
  isText(n.id) &&
  (n.parentId === null || isText(n.parentId)) &&
  (n.kind === "project" || n.kind === "folder" || n.kind === "prompt") &&
  isText(n.name) &&
  optional(n.tabId, isText);
const validAnchor = (a: unknown) =>
  isRecord(a) &&
  isText(a.id) &&
  Number.isInteger(a.from) &&
  Number.isInteger(a.to) &&
  optional(a.ref, isRecord);
const validDoc = (d: unknown) =>
  isRecord(d) &&
  isText(d.id) &&
  isText(d.nodeId) &&
  isText(d.title) &&
  isText(d.content) &&
  textMap(d.vars) &&
  Array.isArray(d.anchors) &&
  d.anchors.every(validAnchor) &&
  optional(d.autoTitle, (v) => v === true) &&
  textMap(d.images);
const validFolder = (f: unknown) =>
  isRecord(f) && isText(f.id) && isText(f.name);

export function cleanSyncedState(parsed: unknown): SyncedState {
  const o = isRecord(parsed) ? parsed : {};
  const list = (v: unknown, valid: (e: unknown) => boolean) =>
    Array.isArray(v) ? v.filter(valid) : [];
  return {
    library: list(
      o.library,
      (i) => isRecord(i) && isText(i.id),
    ) as SyncedState["library"],
    folders: list(o.folders, validFolder) as SyncedState["folders"],
    nodes: list(o.nodes, validNode) as SyncedState["nodes"],
    docs: list(o.docs, validDoc) as SyncedState["docs"],
  };
}

export async function decryptSyncFile(
  key: string,
  text: string,
): Promise<SyncedState> {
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
    throw fail("key");
  }
  let parsed: unknown;
  try {
    const json = await pipe(plain, new DecompressionStream("gzip"));
    parsed = JSON.parse(new TextDecoder().decode(json));
  } catch {
    throw fail("corrupt");
  }
  return cleanSyncedState(parsed);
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
