// The single-prompt file: what is written, and what of a file read back is taken over. A file is
// outside input: only texts, integer ranges inside the content and pictures as "data:image/" URLs
// survive, so nothing read from it can run or fetch anything.
import type { Anchor, AnchorRef, Tab } from "../documents/model";
import { translate } from "../platform/texts";
import { isPromptFile } from "./names";

export const PROMPT_FORMAT = "vellicor";
export const FILE_VERSION = 1;

export interface PromptFile {
  format: string;
  version: number;
  id?: string;
  title: string;
  content: string;
  vars: Record<string, string>;
  anchors: Anchor[];
  images: Record<string, string>;
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";
/** A field read as text: a number or a truth value as it reads; a record, a list or nothing as missing. */
const scalarText = (v: unknown): string | undefined =>
  isText(v) ? v : typeof v === "number" || typeof v === "boolean" ? String(v) : undefined;

export const isPicture = (v: unknown): v is string =>
  isText(v) && v.startsWith("data:image/");

export function acceptVars(value: unknown): Record<string, string> {
  if (!isObject(value)) return {};
  return Object.fromEntries(
    Object.entries(value).filter((entry): entry is [string, string] =>
      isText(entry[1]),
    ),
  );
}

/** Only entries whose value is a picture: a text beginning "data:image/". */
export function pictures(value: unknown): Record<string, string> {
  if (!isObject(value)) return {};
  return Object.fromEntries(
    Object.entries(value).filter((entry): entry is [string, string] =>
      isPicture(entry[1]),
    ),
  );
}

function acceptRef(value: unknown): AnchorRef | undefined {
  if (!isObject(value)) return undefined;
  const { kind, srcId, title, rev, base } = value;
  if (kind !== "block" && kind !== "tab") return undefined;
  if (!isText(srcId) || !isText(title) || !isText(rev) || !isText(base))
    return undefined;
  const ref: AnchorRef = { kind, srcId, title, rev, base };
  if (kind === "tab" && isText(value.srcPath)) ref.srcPath = value.srcPath;
  if (isText(value.ignored)) ref.ignored = value.ignored;
  return ref;
}

/** The anchors that hold up against the content read with them, and the pictures they keep. */
export function acceptAnchors(
  value: unknown,
  content: string,
  images: Record<string, string>,
): Anchor[] {
  if (!Array.isArray(value)) return [];
  const kept: Anchor[] = [];
  for (const entry of value) {
    if (!isObject(entry)) continue;
    const { id, from, to } = entry;
    if (!isText(id) || !Number.isInteger(from) || !Number.isInteger(to))
      continue;
    const start = from as number;
    const end = to as number;
    if (start < 0 || start >= end || end > content.length) continue;
    const ref = acceptRef(entry.ref);
    if (ref) kept.push({ id, from: start, to: end, ref });
    else if (Object.hasOwn(images, id)) kept.push({ id, from: start, to: end });
  }
  return kept;
}

/** Only the pictures of anchors that were kept. */
export function imagesOf(
  anchors: Anchor[],
  images: Record<string, string>,
): Record<string, string> {
  const out: Record<string, string> = {};
  for (const a of anchors)
    if (Object.hasOwn(images, a.id)) out[a.id] = images[a.id];
  return out;
}

/** The anchors worth writing: those with a picture or a reference. */
export function writtenAnchors(
  anchors: Anchor[],
  images: Record<string, string>,
): Anchor[] {
  return anchors
    .filter((a) => a.ref !== undefined || isPicture(images[a.id]))
    .map((a) => ({
      id: a.id,
      from: a.from,
      to: a.to,
      ...(a.ref ? { ref: { ...a.ref } } : {}),
    }));
}

export function serializePrompt(
  tab: Tab,
  path: string,
  images: Record<string, string> = {},
): string {
  if (!isPromptFile(path)) return tab.content;
  const anchors = writtenAnchors(tab.anchors, images);
  const file: PromptFile = {
    format: PROMPT_FORMAT,
    version: FILE_VERSION,
    id: tab.id,
    title: tab.title,
    content: tab.content,
    vars: { ...tab.vars },
    anchors,
    images: imagesOf(anchors, pictures(images)),
  };
  return JSON.stringify(file, null, 2);
}

export function parsePromptFile(text: string): PromptFile {
  const data: unknown = JSON.parse(text);
  if (!isObject(data) || data.format !== PROMPT_FORMAT)
    throw new Error(translate("file.notVldoc"));
  if (typeof data.version !== "number" || !(data.version <= FILE_VERSION))
    throw new Error(translate("file.tooNew"));
  const content = scalarText(data.content) ?? "";
  const allImages = pictures(data.images);
  const anchors = acceptAnchors(data.anchors, content, allImages);
  return {
    format: PROMPT_FORMAT,
    version: data.version,
    ...(isText(data.id) ? { id: data.id } : {}),
    title: scalarText(data.title) ?? translate("common.untitled"),
    content,
    vars: acceptVars(data.vars),
    anchors,
    images: imagesOf(anchors, allImages),
  };
}
