// Share codes: one block ("VLS1.") or a pack ("VLL1."), as raw deflate in base64url. Decoding is
// bounded before any work and total: every failure is a ShareError. Nothing here reaches the page's
// store or texts, so a worker can decode with it.
import {
  cleanShareText,
  isRecord,
  MAX_SHARED_CONTENT,
  SHARED_ID,
  ShareError,
  sharedVersion,
  validateSharedBlock,
  type SharedBlock,
} from "./sharedData";
import { walkDeflate } from "./deflateWalk";

export const BLOCK_PREFIX = "VLS1.";
export const PACK_PREFIX = "VLL1.";
export const BLOCK_CODE_MAX = 100_000;
export const BLOCK_DATA_MAX = 64_000;
export const PACK_CODE_MAX = 300_000;
export const PACK_DATA_MAX = 400_000;
export const PACK_ITEMS_MAX = 60;
export const PACK_PROMPTS_MAX = 10;
export const PACK_DESCRIPTION_MAX = 500;
export const CLIPBOARD_CODE_MAX = 6_000;
const LANGS = ["de", "en", "fr", "es", "it"];
const B64URL = /^[A-Za-z0-9_-]+$/;

export interface SharedPack {
  v: 1;
  id: string;
  title: string;
  description: string;
  lang: string;
  version: number;
  items: SharedBlock[];
  prompts: { title: string; content: string }[];
}

function toBase64Url(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000)
    bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin).replaceAll("+", "-").replaceAll("/", "_").replace(/=+$/, "");
}

function fromBase64Url(text: string): Uint8Array {
  // A lone trailing character carries fewer than eight bits.
  if (text.length % 4 === 1) throw new ShareError("invalid");
  let bin: string;
  try {
    bin = atob(
      text.replaceAll("-", "+").replaceAll("_", "/") +
        "=".repeat((4 - (text.length % 4)) % 4),
    );
  } catch {
    throw new ShareError("invalid");
  }
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

async function pipeThrough(
  bytes: Uint8Array,
  stream: CompressionStream | DecompressionStream,
  cap: number,
): Promise<Uint8Array> {
  const writer = stream.writable.getWriter();
  // The writes settle only as the output is read; their failures surface on the read side.
  writer.write(bytes as Uint8Array<ArrayBuffer>).catch(() => {});
  writer.close().catch(() => {});
  const reader = stream.readable.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > cap) {
      // The inflater stops here, whatever the rest would have grown to.
      reader.cancel().catch(() => {});
      throw new ShareError("size");
    }
    chunks.push(value);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

export async function encodeBlockCode(block: SharedBlock): Promise<string> {
  const json = JSON.stringify({
    v: 1,
    kind: block.kind,
    id: block.id,
    title: block.title,
    content: block.content,
    version: block.version,
  });
  const packed = await pipeThrough(
    new TextEncoder().encode(json),
    new CompressionStream("deflate-raw"),
    Number.MAX_SAFE_INTEGER,
  );
  return BLOCK_PREFIX + toBase64Url(packed);
}

/** The JSON value a code carries, within its limits. */
async function decodeCode(
  text: string,
  prefix: string,
  codeMax: number,
  dataMax: number,
): Promise<unknown> {
  if (typeof text !== "string") throw new ShareError("invalid");
  const code = text.trim();
  if (!code.startsWith(prefix)) throw new ShareError("format");
  if (code.length > codeMax) throw new ShareError("size");
  const body = code.slice(prefix.length);
  if (!B64URL.test(body)) throw new ShareError("invalid");
  const bytes = fromBase64Url(body);
  let data: Uint8Array;
  try {
    data = await pipeThrough(
      bytes,
      new DecompressionStream("deflate-raw"),
      dataMax,
    );
  } catch (e) {
    if (e instanceof ShareError) throw e;
    throw new ShareError("invalid");
  }
  try {
    return JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(data));
  } catch {
    throw new ShareError("invalid");
  }
}

export async function decodeBlockCode(text: string): Promise<SharedBlock> {
  return validateSharedBlock(
    await decodeCode(text, BLOCK_PREFIX, BLOCK_CODE_MAX, BLOCK_DATA_MAX),
  );
}

export async function decodePackCode(text: string): Promise<SharedPack> {
  return validatePack(
    await decodeCode(text, PACK_PREFIX, PACK_CODE_MAX, PACK_DATA_MAX),
  );
}

export function validatePack(value: unknown): SharedPack {
  if (!isRecord(value) || value.v !== 1) throw new ShareError("invalid");
  const p = value;
  if (typeof p.id !== "string" || !SHARED_ID.test(p.id))
    throw new ShareError("invalid");
  const title = cleanShareText(p.title, 200, true);
  const description =
    p.description === undefined
      ? ""
      : cleanShareText(p.description, PACK_DESCRIPTION_MAX, false);
  const lang =
    typeof p.lang === "string" && LANGS.includes(p.lang) ? p.lang : "";
  if (
    !Array.isArray(p.items) ||
    p.items.length < 1 ||
    p.items.length > PACK_ITEMS_MAX
  )
    throw new ShareError("invalid");
  const items = p.items.map(validateSharedBlock);
  if (new Set(items.map((i) => i.id)).size !== items.length)
    throw new ShareError("invalid");
  let prompts: SharedPack["prompts"] = [];
  if (p.prompts !== undefined) {
    if (!Array.isArray(p.prompts) || p.prompts.length > PACK_PROMPTS_MAX)
      throw new ShareError("invalid");
    prompts = p.prompts.map((entry: unknown) => {
      if (!isRecord(entry) || typeof entry.content !== "string")
        throw new ShareError("invalid");
      const content = entry.content.replaceAll("\u0000", "");
      if (content.length > MAX_SHARED_CONTENT) throw new ShareError("invalid");
      return { title: cleanShareText(entry.title, 200, true), content };
    });
  }
  return {
    v: 1,
    id: p.id,
    title,
    description,
    lang,
    version: sharedVersion(p.version),
    items,
    prompts,
  };
}

/** Past this many candidates, only those that can hold a whole deflate stream are tried. */
const CANDIDATES_TRIED = 16;
const B64URL_RUN = /[A-Za-z0-9_-]+/y;
const B64URL_VALUE = (() => {
  const values = new Int8Array(128).fill(-1);
  const letters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (let i = 0; i < 64; i++) values[letters.charCodeAt(i)] = i;
  return values;
})();

/** The bytes of base64url text of known letters; a last group of one letter adds none. */
function base64UrlBytes(text: string): Uint8Array {
  const out = new Uint8Array(Math.floor((text.length * 6) / 8));
  let at = 0;
  let bits = 0;
  let held = 0;
  for (let i = 0; i < text.length; i++) {
    bits = ((bits << 6) | B64URL_VALUE[text.charCodeAt(i)]) & 0xffffff;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[at++] = (bits >> held) & 0xff;
    }
  }
  return out;
}

/**
 * Candidate codes after the first prefix, a code broken over lines growing line by line; shortest
 * first. Growth stops at the first candidate too long for any code of its kind, so only as much text
 * is read as one code can take. A code broken into many lines would give as many candidates, each
 * decoded from the start; so past a few, the joined lines are walked once as one deflate stream,
 * and only the candidates that can end where it ends are kept, with the longest, which fails as all
 * would when none can.
 */
export function findCodeCandidates(text: string, prefix: string): string[] {
  const at = text.indexOf(prefix);
  if (at < 0) return [];
  const isBlock = prefix === BLOCK_PREFIX;
  const codeMax = isBlock ? BLOCK_CODE_MAX : PACK_CODE_MAX;
  const dataMax = isBlock ? BLOCK_DATA_MAX : PACK_DATA_MAX;
  B64URL_RUN.lastIndex = at + prefix.length;
  const run = B64URL_RUN.exec(text);
  if (!run) return [];
  const parts = [run[0]];
  /** The length of each candidate after the prefix. */
  const ends = [run[0].length];
  let lineEnd = text.indexOf("\n", at);
  while (lineEnd >= 0 && prefix.length + ends[ends.length - 1] <= codeMax) {
    const start = lineEnd + 1;
    lineEnd = text.indexOf("\n", start);
    const part = text.slice(start, lineEnd < 0 ? text.length : lineEnd).trim();
    if (!B64URL.test(part)) break;
    parts.push(part);
    ends.push(ends[ends.length - 1] + part.length);
  }
  const body = parts.join("");
  let kept = ends.map((_, i) => i);
  if (ends.length > CANDIDATES_TRIED) {
    const walk = walkDeflate(
      base64UrlBytes(body.slice(0, codeMax - prefix.length)),
      dataMax,
    );
    const fits = (i: number) =>
      "end" in walk && Math.floor((ends[i] * 6) / 8) >= walk.end;
    // Two, in case a lenient inflater lets the one after the stream's end decode too.
    kept = kept.filter(fits).slice(0, 2);
    if (kept[kept.length - 1] !== ends.length - 1) kept.push(ends.length - 1);
  }
  return kept.map((i) => prefix + body.slice(0, ends[i]));
}
