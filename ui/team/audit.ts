// The activity log: one row per change, with the names that were valid when it was made.
import { openWithRing } from "./keys";
import type { AreaKey } from "./keys";
import { readBlockText, readPromptText } from "./items";
import type { Replay } from "./log";

export type RowWhat =
  | { kind: "member-add"; name: string; admin: boolean }
  | { kind: "member-rename"; name: string }
  | { kind: "member-admin"; name: string; admin: boolean }
  | { kind: "member-remove"; name: string }
  | { kind: "group-set"; name: string; n: number }
  | { kind: "group-remove"; name: string }
  | { kind: "area-create"; name: string }
  | { kind: "area-rename"; name: string }
  | { kind: "area-lock"; area: string; locked: boolean }
  | { kind: "grant"; who: string; area: string; right: string | null }
  | { kind: "lease"; hours: number }
  | {
      kind: "item";
      op: "create" | "update" | "delete";
      type: "prompt" | "block";
      title?: string;
      area: string;
    };

export interface ActivityRow {
  key: string;
  author: string;
  at?: number;
  error?: string;
  what: RowWhat;
  content: boolean;
}

type Data = Record<string, unknown>;
const str = (v: unknown): v is string => typeof v === "string";

export async function activityRows(
  rp: Replay,
  ring: AreaKey[],
): Promise<ActivityRow[]> {
  const members = new Map(rp.team.members.map((m) => [m.id, m.name]));
  const groups = new Map(rp.team.groups.map((g) => [g.id, g.name]));
  const areas = new Map(rp.team.areas.map((a) => [a.id, a.name]));
  const titles = new Map<string, string>();
  const present = new Set<string>();
  const rows: ActivityRow[] = [];
  const name = (m: Map<string, string>, id: unknown) =>
    str(id) ? (m.get(id) ?? "?") : "?";
  for (const e of rp.events) {
    const d = (e.data && typeof e.data === "object" ? e.data : {}) as Data;
    const ok = !e.error;
    const out: RowWhat[] = [];
    switch (e.kind) {
      case "member-add": {
        const id = (d.identity as Data | undefined)?.id;
        if (ok && str(id) && str(d.name)) members.set(id, d.name);
        if (str(d.name))
          out.push({ kind: "member-add", name: d.name, admin: !!d.admin });
        break;
      }
      case "member-update":
        if (str(d.name)) {
          out.push({ kind: "member-rename", name: d.name });
          if (ok && str(d.id)) members.set(d.id, d.name);
        }
        if (typeof d.admin === "boolean")
          out.push({
            kind: "member-admin",
            name: name(members, d.id),
            admin: d.admin,
          });
        break;
      case "member-remove":
        out.push({ kind: "member-remove", name: name(members, d.id) });
        break;
      case "group-set":
        if (str(d.name)) {
          if (ok && str(d.id)) groups.set(d.id, d.name);
          out.push({
            kind: "group-set",
            name: d.name,
            n: Array.isArray(d.memberIds) ? d.memberIds.length : 0,
          });
        }
        break;
      case "group-remove":
        out.push({ kind: "group-remove", name: name(groups, d.id) });
        break;
      case "area-create": {
        const a = (d.area ?? {}) as Data;
        if (str(a.name)) {
          if (ok && str(a.id)) areas.set(a.id, a.name);
          out.push({ kind: "area-create", name: a.name });
        }
        break;
      }
      case "area-update":
        if (str(d.name)) {
          out.push({ kind: "area-rename", name: d.name });
          if (ok && str(d.areaId)) areas.set(d.areaId, d.name);
        }
        if (typeof d.noExport === "boolean")
          out.push({
            kind: "area-lock",
            area: name(areas, d.areaId),
            locked: d.noExport,
          });
        break;
      case "grant-set": {
        const s = (d.subject ?? {}) as Data;
        const who =
          s.kind === "group" ? name(groups, s.id) : name(members, s.id);
        out.push({
          kind: "grant",
          who,
          area: name(areas, d.areaId),
          right: str(d.right) ? d.right : null,
        });
        break;
      }
      case "lease-set":
        if (typeof d.hours === "number")
          out.push({ kind: "lease", hours: d.hours });
        break;
      case "content": {
        if (!str(d.itemId) || !str(d.areaId)) break;
        const slot = `${d.areaId}|${d.itemId}`;
        const type = d.itemId.startsWith("p-") ? "prompt" : "block";
        if (d.sealed) {
          const text = await openWithRing(ring, d.areaId, d.sealed);
          const read =
            text === null
              ? null
              : type === "prompt"
                ? readPromptText(d.itemId, text)
                : readBlockText(d.itemId, text);
          if (read) titles.set(slot, read.title);
        }
        const op =
          d.sealed === null
            ? "delete"
            : present.has(slot)
              ? "update"
              : "create";
        if (ok) {
          if (op === "delete") present.delete(slot);
          else present.add(slot);
        }
        const title = titles.get(slot);
        out.push({
          kind: "item",
          op,
          type,
          area: name(areas, d.areaId),
          ...(title ? { title } : {}),
        });
        break;
      }
    }
    out.forEach((what, i) =>
      rows.push({
        key: `${e.author}#${e.seq}:${i}`,
        author: e.author,
        ...(e.at !== undefined ? { at: e.at } : {}),
        ...(e.error ? { error: e.error } : {}),
        what,
        content: what.kind === "item",
      }),
    );
  }
  return rows;
}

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
