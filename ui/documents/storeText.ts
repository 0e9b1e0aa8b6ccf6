// A store file's value as the ready JSON text the store's save_text command takes, in pieces. The same text comes
// from this thread (JSON.stringify) or from the store-text worker, which keeps each array element's text
// from one save to the next, so a save sends it only the elements that changed.

/** Any lone surrogate becomes U+FFFD, as the channel makes every message it carries well-formed. */
const SURROGATE = /[\ud800-\udfff]/;
const PAIR_OR_LONE = /[\ud800-\udbff][\udc00-\udfff]|[\ud800-\udfff]/g;

export function wellFormedText(s: string): string {
  if (!SURROGATE.test(s)) return s;
  return s.replace(PAIR_OR_LONE, (m) => (m.length === 2 ? m : "\ufffd"));
}

/** JSON.stringify's replacer that makes every string and every member name well-formed. */
export function wellFormedMember(_key: string, value: unknown): unknown {
  if (typeof value === "string") return wellFormedText(value);
  if (
    value !== null &&
    typeof value === "object" &&
    !Array.isArray(value) &&
    Object.keys(value).some((k) => SURROGATE.test(k))
  ) {
    return Object.fromEntries(
      Object.entries(value).map(([k, v]) => [wellFormedText(k), v]),
    );
  }
  return value;
}

/** The value's JSON text, as the worker also writes it. */
export function jsonText(value: unknown): string | undefined {
  return JSON.stringify(value, wellFormedMember);
}

/** An array element's JSON text: what JSON.stringify writes for it inside an array. */
export function elementText(value: unknown): string {
  return jsonText(value) ?? "null";
}

/** The characters of text one save_text call carries: a message the window reads within a frame or two. */
export const PIECE_CHARS = 1 << 20;

/**
 * The save_text calls' arguments, as JSON object texts, that carry `text` in pieces of at most `piece`
 * characters (two for a surrogate pair). A piece never ends inside a pair, so each is well-formed alone.
 */
export function pieceArgs(path: string, key: string, text: string, piece = PIECE_CHARS): string[] {
  const cuts = [0];
  while (cuts[cuts.length - 1] + piece < text.length) {
    const last = cuts[cuts.length - 1];
    let cut = last + piece;
    const unit = text.charCodeAt(cut);
    // A pair stays whole: in this piece's end when it has room, else in this piece alone.
    if (unit >= 0xdc00 && unit <= 0xdfff) cut += cut - 1 > last ? -1 : 1;
    cuts.push(cut);
  }
  cuts.push(text.length);
  const parts = cuts.length - 1;
  return Array.from({ length: parts }, (_, part) =>
    JSON.stringify({ path, key, part, parts, text: text.slice(cuts[part], cuts[part + 1]) }),
  );
}

/** An element of an array member: a held text by its number, or a value (kept under `id` when given). */
export type ElementPart = number | { id?: number; value: unknown };
/** A member of the value: sent whole, or an array by its elements. */
export type MemberPart =
  | { key: string; value: unknown }
  | { key: string; items: ElementPart[] };

export type TextJob =
  | { kind: "hold"; file: string; items: { id: number; value: unknown }[] }
  /** The next piece of a text job's answer: the page takes them in one at a time, as it has room. */
  | { kind: "next"; file: string; seq: number }
  | {
      kind: "text";
      file: string;
      seq: number;
      path: string;
      key: string;
      /** The characters of text in one save_text call. */
      piece: number;
      /** The value's members in order; without them, `whole` is the value. */
      members?: MemberPart[];
      whole?: unknown;
    };

export type TextReply =
  | { seq: number; part: number; parts: number; args: string }
  | { seq: number; failure: string; lost?: boolean };

/** A held element's text is missing: the job cannot be answered from what the worker holds. */
export class LostElement extends Error {}

/**
 * The JSON text a text job stands for, taking held elements from `held` and keeping the new ones' texts
 * in `kept`.
 */
export function textOfJob(
  job: Extract<TextJob, { kind: "text" }>,
  held: Map<number, string>,
  kept: Map<number, string>,
): string | undefined {
  if (!job.members) return jsonText(job.whole);
  const parts: string[] = [];
  for (const member of job.members) {
    let text: string | undefined;
    if ("items" in member) {
      const items = member.items.map((item) => {
        if (typeof item === "number") {
          const known = held.get(item) ?? kept.get(item);
          if (known === undefined) throw new LostElement(`element ${item}`);
          kept.set(item, known);
          return known;
        }
        const own = elementText(item.value);
        if (item.id !== undefined) kept.set(item.id, own);
        return own;
      });
      text = `[${items.join(",")}]`;
    } else {
      text = jsonText(member.value);
    }
    if (text !== undefined) parts.push(`${JSON.stringify(member.key)}:${text}`);
  }
  return `{${parts.join(",")}}`;
}
