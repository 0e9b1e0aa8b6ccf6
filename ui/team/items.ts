// Blocks and prompts shared in areas: reading checks, comparing with local copies, versions and history.
import type { Anchor, LibraryItem, Tab } from "../documents/model";
import {
  acceptableTitle,
  cleanTitle,
  validateSharedBlock,
  toSharedBlock,
} from "../share/sharedBlock";
import type { SharedBlock } from "../share/sharedBlock";
import type { FullIdentity } from "./crypto";
import type { TeamFolder } from "./folder";
import { openWithRing } from "./keys";
import type { AreaKey } from "./keys";
import { canRead } from "./log";
import type { Replay } from "./log";
import { readItems, writeItem } from "./ops";

export const MAX_PROMPT_TEXT = 200_000;

export interface TeamBlock {
  doc: SharedBlock;
  author: string;
}

export interface TeamPrompt {
  id: string;
  title: string;
  content: string;
  vars: Record<string, string>;
  anchors: Anchor[];
  images: Record<string, string>;
  rev: number;
  author: string;
}

export type Relation = "new" | "same" | "differs";

const revOf = (v: unknown) =>
  typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= 99_999 ? v : 1;

export function readBlockText(
  itemId: string,
  text: string,
): SharedBlock | null {
  try {
    const doc = validateSharedBlock(JSON.parse(text));
    return doc.id === itemId ? doc : null;
  } catch {
    return null;
  }
}

/** A prompt from the team, checked as untrusted input; null leaves it out. */
export function readPromptText(
  itemId: string,
  text: string,
  author = "",
): TeamPrompt | null {
  if (text.length > MAX_PROMPT_TEXT || !itemId.startsWith("p-")) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return null;
  const p = parsed as Record<string, unknown>;
  if (p.format !== "vellicor") return null;
  if (typeof p.version !== "number" || p.version > 1) return null;
  if (
    typeof p.id !== "string" ||
    !/^[A-Za-z0-9_-]{8,62}$/.test(p.id) ||
    itemId !== `p-${p.id}`
  )
    return null;
  if (typeof p.title !== "string" || typeof p.content !== "string") return null;
  const title = cleanTitle(p.title);
  if (!acceptableTitle(title)) return null;
  const content = p.content.replaceAll("\u0000", "");
  const vars: Record<string, string> = {};
  if (p.vars && typeof p.vars === "object" && !Array.isArray(p.vars)) {
    for (const [k, v] of Object.entries(p.vars))
      if (typeof v === "string") vars[k] = v;
  }
  const rawImages =
    p.images && typeof p.images === "object" && !Array.isArray(p.images)
      ? (p.images as Record<string, unknown>)
      : {};
  const anchors: Anchor[] = [];
  const images: Record<string, string> = {};
  for (const a of Array.isArray(p.anchors) ? p.anchors : []) {
    const x = a as Record<string, unknown>;
    if (!x || typeof x.id !== "string") continue;
    const from = x.from,
      to = x.to;
    if (!Number.isInteger(from) || !Number.isInteger(to)) continue;
    if (!(
      (from as number) >= 0 &&
      (from as number) < (to as number) &&
      (to as number) <= content.length
    ))
      continue;
    const img = rawImages[x.id];
    // Only pictures travel, and only as image data URLs; references never do.
    if (typeof img !== "string" || !img.startsWith("data:image/")) continue;
    anchors.push({ id: x.id, from: from as number, to: to as number });
    images[x.id] = img;
  }
  return {
    id: itemId,
    title,
    content,
    vars,
    anchors,
    images,
    rev: revOf(p.rev),
    author,
  };
}

const isPromptId = (id: string) => id.startsWith("p-");

async function perArea<T>(
  rp: Replay,
  ring: AreaKey[],
  me: string,
  read: (id: string, text: string, author: string) => T | null,
  prompts: boolean,
  sortKey: (x: T) => string,
) {
  const out: Record<string, T[]> = {};
  for (const area of rp.team.areas) {
    if (!canRead(rp.team, me, area.id)) continue;
    const list: T[] = [];
    for (const item of await readItems(rp, ring, area.id)) {
      if (isPromptId(item.id) !== prompts) continue;
      const x = read(item.id, item.text, item.author);
      if (x) list.push(x);
    }
    out[area.id] = list.sort((a, b) => sortKey(a).localeCompare(sortKey(b)));
  }
  return out;
}

export const teamBlocks = (rp: Replay, ring: AreaKey[], me: string) =>
  perArea<TeamBlock>(
    rp,
    ring,
    me,
    (id, text, author) => {
      const doc = readBlockText(id, text);
      return doc ? { doc, author } : null;
    },
    false,
    (x) => x.doc.title,
  );

export const teamPrompts = (rp: Replay, ring: AreaKey[], me: string) =>
  perArea<TeamPrompt>(rp, ring, me, readPromptText, true, (x) => x.title);

export function localCopy(library: LibraryItem[], blockId: string) {
  return library.find((i) => i.id === blockId || i.origin === blockId);
}

export function compareBlock(
  block: SharedBlock,
  library: LibraryItem[],
): Relation {
  const local = localCopy(library, block.id);
  if (!local) return "new";
  return local.title === block.title && local.content === block.content
    ? "same"
    : "differs";
}

interface PromptLike {
  title: string;
  content: string;
  vars: Record<string, string>;
  anchors: Anchor[];
}

const reduced = (p: PromptLike) =>
  JSON.stringify([
    p.title,
    p.content,
    Object.entries(p.vars).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)),
    p.anchors.filter((a) => !a.ref).map((a) => [a.id, a.from, a.to]),
  ]);

export function comparePrompt(
  prompt: PromptLike,
  tab: PromptLike | undefined,
): Relation {
  if (!tab) return "new";
  return reduced(prompt) === reduced(tab) ? "same" : "differs";
}

export interface Writer {
  folder: TeamFolder;
  me: FullIdentity;
  ring: AreaKey[];
}

export async function putBlock(
  w: Writer,
  blocks: TeamBlock[],
  areaId: string,
  item: LibraryItem,
) {
  const doc = toSharedBlock(item);
  const team = blocks.find((b) => b.doc.id === doc.id);
  if (
    team &&
    team.doc.title === doc.title &&
    team.doc.content === doc.content &&
    team.doc.kind === doc.kind
  )
    return "same";
  if (team) doc.version = Math.max(doc.version, team.doc.version + 1);
  await writeItem(w.folder, w.me, w.ring, areaId, doc.id, JSON.stringify(doc));
  return team ? "updated" : "created";
}

export class PromptRefused extends Error {
  constructor(readonly key: "team.prompts.badTitle" | "team.prompts.tooBig") {
    super(key);
  }
}

/** A tab as the team carries it: its shown title, text, variables, and image anchors with their pictures. */
export function promptText(
  id: string,
  tab: PromptLike,
  images: Record<string, string>,
  rev: number,
) {
  const title = cleanTitle(tab.title);
  if (!acceptableTitle(title)) throw new PromptRefused("team.prompts.badTitle");
  const anchors = tab.anchors
    .filter((a) => !a.ref && images[a.id])
    .map((a) => ({ id: a.id, from: a.from, to: a.to }));
  const text = JSON.stringify({
    format: "vellicor",
    version: 1,
    id,
    title,
    content: tab.content,
    vars: tab.vars,
    anchors,
    images: Object.fromEntries(anchors.map((a) => [a.id, images[a.id]])),
    rev,
  });
  if (text.length > MAX_PROMPT_TEXT)
    throw new PromptRefused("team.prompts.tooBig");
  return text;
}

export async function putPrompt(
  w: Writer,
  prompts: TeamPrompt[],
  areaId: string,
  tab: Tab & { shownTitle: string },
  images: Record<string, string>,
  adopted: Record<string, string>,
) {
  const itemId =
    Object.keys(adopted).find((k) => adopted[k] === tab.id) ?? `p-${tab.id}`;
  const team = prompts.find((p) => p.id === itemId);
  const local: PromptLike = {
    title: tab.shownTitle,
    content: tab.content,
    vars: tab.vars,
    anchors: tab.anchors.filter((a) => !a.ref && images[a.id]),
  };
  if (team && comparePrompt(team, local) === "same")
    return { answer: "same" as const, itemId };
  const text = promptText(
    itemId.slice(2),
    local,
    images,
    team ? team.rev + 1 : 1,
  );
  await writeItem(w.folder, w.me, w.ring, areaId, itemId, text);
  return { answer: team ? ("updated" as const) : ("created" as const), itemId };
}

export interface Version {
  author: string;
  at?: number;
  seq: number;
  deleted: boolean;
  title: string;
  content: string;
  rev: number;
}

export async function itemHistory(
  rp: Replay,
  ring: AreaKey[],
  areaId: string,
  itemId: string,
): Promise<Version[]> {
  if (!ring.some((k) => k.areaId === areaId)) return [];
  const out: Version[] = [];
  for (const e of rp.events) {
    if (e.kind !== "content" || e.error) continue;
    const d = e.data as { areaId: string; itemId: string; sealed: unknown };
    if (d.areaId !== areaId || d.itemId !== itemId) continue;
    const base = { author: e.author, at: e.at, seq: e.seq };
    if (d.sealed === null) {
      out.push({ ...base, deleted: true, title: "", content: "", rev: 0 });
      continue;
    }
    const text = await openWithRing(ring, areaId, d.sealed);
    if (text === null) continue;
    if (isPromptId(itemId)) {
      const p = readPromptText(itemId, text);
      if (p)
        out.push({
          ...base,
          deleted: false,
          title: p.title,
          content: p.content,
          rev: p.rev,
        });
    } else {
      const b = readBlockText(itemId, text);
      if (b)
        out.push({
          ...base,
          deleted: false,
          title: b.title,
          content: b.content,
          rev: b.version,
        });
    }
  }
  return out.reverse();
}
