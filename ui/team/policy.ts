// The rule book: who may write which change, asked by the replay for every entry, before an entry is
// written and by every button that offers one.
import { isObject } from "./logFiles";
import { isText } from "./records";
import { LEVEL, levelOf, rightOf } from "./rights";
import type { ReasonCode, Right, TeamState } from "./types";

/** What each kind asks of its author: to be an admin, or a right in the entry's area. */
export const NEEDS: Record<string, "admin" | Right> = {
  "member-add": "admin",
  "member-update": "admin",
  "member-remove": "admin",
  "lease-set": "admin",
  "group-set": "admin",
  "group-remove": "admin",
  "area-create": "admin",
  "area-update": "manage",
  "grant-set": "manage",
  keys: "manage",
  content: "edit",
};

const AREA_KINDS = new Set(["area-update", "grant-set", "keys", "content"]);

const activeAdmins = (t: TeamState) => t.members.filter((m) => m.admin && !m.removed);

/** Whether the change would leave the team without an admin. */
function takesLastAdmin(t: TeamState, kind: string, d: Record<string, unknown>): boolean {
  const admins = activeAdmins(t);
  if (admins.length !== 1 || admins[0].id !== d.id) return false;
  return kind === "member-remove" || (kind === "member-update" && d.admin !== undefined && !d.admin);
}

/** Why the author may not write this change to the team as it stands, or null when it may. */
export function may(team: TeamState, author: string, kind: string, data: unknown): ReasonCode | null {
  const need = NEEDS[kind];
  if (!need) return "unknown";
  const d = isObject(data) ? data : {};
  if (AREA_KINDS.has(kind) && !isText(d.areaId, 1, 64)) return "unknown";
  const me = team.members.find((m) => m.id === author);
  if (!me || me.removed) return "noRight";
  const allowed = need === "admin" ? !!me.admin : levelOf(rightOf(team, author, d.areaId as string)) >= LEVEL[need];
  if (!allowed) return "noRight";
  if (takesLastAdmin(team, kind, d)) return "lastAdmin";
  // An admin neither removes nor demotes themself: another admin does.
  const onSelf = kind === "member-remove" || (kind === "member-update" && d.admin !== undefined);
  if (onSelf && d.id === author) return "self";
  return null;
}

/** A change the rule book refuses, before anything is written. */
export class Refused extends Error {
  constructor(readonly reason: ReasonCode) {
    super(reason);
  }
}
