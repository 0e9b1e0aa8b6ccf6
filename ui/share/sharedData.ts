// A shared block as decoded from a code, and the rules it is checked by: nothing here reaches the
// page's store or texts, so a worker can decode with it.
import type { LibraryItemKind } from "../documents/model";

export interface SharedBlock {
  v: 1;
  kind: LibraryItemKind;
  id: string;
  title: string;
  content: string;
  version: number;
}

export type ShareErrorReason = "format" | "size" | "invalid";

/** The one failure of decoding or checking shared data. */
export class ShareError extends Error {
  constructor(readonly reason: ShareErrorReason) {
    super(`share: ${reason}`);
    this.name = "ShareError";
  }
}

export const SHARED_ID = /^[A-Za-z0-9_-]{8,64}$/;
export const MAX_SHARED_TITLE = 200;
export const MAX_SHARED_CONTENT = 50_000;

/** Runs of control characters become one blank; the result is trimmed. */
export const cleanTitle = (title: string) =>
  // eslint-disable-next-line no-control-regex
  title.replace(/[\u0000-\u001f\u007f]+/g, " ").trim();

export const acceptableTitle = (title: string) =>
  title.length > 0 && title.length <= MAX_SHARED_TITLE && !/[<>]/.test(title);

/** A cleaned text within `limit`, or the failure "invalid". */
export function cleanShareText(
  value: unknown,
  limit: number,
  required: boolean,
): string {
  if (typeof value !== "string") throw new ShareError("invalid");
  const text = cleanTitle(value);
  if ((required && text === "") || /[<>]/.test(text) || text.length > limit)
    throw new ShareError("invalid");
  return text;
}

export const sharedVersion = (v: unknown) =>
  typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= 99_999 ? v : 1;

export const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

/** The cleaned record with its six keys only; anything that breaks a rule is "invalid". */
export function validateSharedBlock(value: unknown): SharedBlock {
  if (!isRecord(value)) throw new ShareError("invalid");
  const b = value;
  if (b.v !== 1 || (b.kind !== "snippet" && b.kind !== "template"))
    throw new ShareError("invalid");
  if (typeof b.id !== "string" || !SHARED_ID.test(b.id))
    throw new ShareError("invalid");
  if (typeof b.content !== "string") throw new ShareError("invalid");
  const title = cleanShareText(b.title, MAX_SHARED_TITLE, true);
  const content = b.content.replaceAll("\u0000", "");
  if (content.length > MAX_SHARED_CONTENT) throw new ShareError("invalid");
  return {
    v: 1,
    kind: b.kind,
    id: b.id,
    title,
    content,
    version: sharedVersion(b.version),
  };
}
