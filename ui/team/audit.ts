// The activity log: one row per change, with the names that were valid when it was made.
import { openWithRing } from "./keys";
import type { AreaKey } from "./keys";
import { readBlockText, readPromptText } from "./items";
import type { Replay } from "./log";
import { kindOf } from "./kinds";
import type { Names, RowWhat, Translate } from "./kinds/kind";

export type { RowWhat } from "./kinds/kind";

export interface ActivityRow {
  key: string;
  author: string;
  /** The entry's kind, whose module tells the row's sentence. */
  entry: string;
  at?: number;
  error?: string;
  what: RowWhat;
  content: boolean;
}

export async function activityRows(
  rp: Replay,
  ring: AreaKey[],
): Promise<ActivityRow[]> {
  const names: Names = {
    members: new Map(rp.team.members.map((m) => [m.id, m.name])),
    groups: new Map(rp.team.groups.map((g) => [g.id, g.name])),
    areas: new Map(rp.team.areas.map((a) => [a.id, a.name])),
    titles: new Map(),
    present: new Set(),
    title: async (areaId, itemId, sealed) => {
      const text = await openWithRing(ring, areaId, sealed);
      if (text === null) return null;
      const read = itemId.startsWith("p-") ? readPromptText(itemId, text) : readBlockText(itemId, text);
      return read?.title ?? null;
    },
  };
  const rows: ActivityRow[] = [];
  for (const e of rp.events) {
    const d = (e.data && typeof e.data === "object" ? e.data : {}) as Record<string, unknown>;
    const out = (await kindOf(e.kind)?.describe(d, names, !e.error)) ?? [];
    out.forEach((what, i) =>
      rows.push({
        key: `${e.author}#${e.seq}:${i}`,
        author: e.author,
        entry: e.kind,
        ...(e.at !== undefined ? { at: e.at } : {}),
        ...(e.error ? { error: e.error } : {}),
        what,
        content: what.kind === "item",
      }),
    );
  }
  return rows;
}

/** The dialog's sentence for a row. */
export const rowText = (t: Translate, r: ActivityRow, who: string) =>
  kindOf(r.entry)?.text(t, r.what, who) ?? "";

/** The reason's text key for a rejected row. */
export function reasonKey(reason: string): string {
  return `team.reason.${reason}`;
}

export function avatarHue(id: string): number {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (h * 31 + id.charCodeAt(i)) % 360;
  return h;
}

export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean).slice(0, 2);
  if (!words.length) return "?";
  return words.map((w) => [...w][0].toUpperCase()).join("");
}
