// Who may do what in an area, as the team state says; and the lease a device's view holds for.
import type { Right, TeamState } from "./types";

export const LEVEL: Record<Right, number> = { read: 1, edit: 2, manage: 3 };
export const levelOf = (r: Right | null) => (r ? LEVEL[r] : 0);

export const hasAdmin = (t: TeamState) => t.members.some((m) => m.admin && !m.removed);


export function rightOf(
  team: TeamState,
  memberId: string,
  areaId: string,
): Right | null {
  const m = team.members.find((x) => x.id === memberId);
  if (!m || m.removed || !team.areas.some((a) => a.id === areaId)) return null;
  if (m.admin) return "manage";
  let best: Right | null = null;
  for (const g of team.grants) {
    if (g.areaId !== areaId) continue;
    const applies =
      g.subject.kind === "member"
        ? g.subject.id === memberId
        : team.groups.some(
            (gr) => gr.id === g.subject.id && gr.memberIds.includes(memberId),
          );
    if (applies && levelOf(g.right) > levelOf(best)) best = g.right;
  }
  return best;
}

export const canRead = (t: TeamState, m: string, a: string) =>
  levelOf(rightOf(t, m, a)) >= 1;
export const canEdit = (t: TeamState, m: string, a: string) =>
  levelOf(rightOf(t, m, a)) >= 2;
export const canManage = (t: TeamState, m: string, a: string) =>
  levelOf(rightOf(t, m, a)) >= 3;
export const isAdmin = (t: TeamState, id: string) =>
  t.members.some((m) => m.id === id && !m.removed && m.admin);
export const canExport = (t: TeamState, m: string, a: string) => {
  const area = t.areas.find((x) => x.id === a);
  return !!area && !area.noExport && canRead(t, m, a);
};

/** The best right the member's groups give, and the names of the groups that give it. */
export function rightViaGroups(
  t: TeamState,
  memberId: string,
  areaId: string,
): { right: Right | null; groups: string[] } {
  let right: Right | null = null;
  let groups: string[] = [];
  for (const g of t.grants) {
    if (g.areaId !== areaId || g.subject.kind !== "group") continue;
    const group = t.groups.find(
      (x) => x.id === g.subject.id && x.memberIds.includes(memberId),
    );
    if (!group) continue;
    if (levelOf(g.right) > levelOf(right)) {
      right = g.right;
      groups = [group.name];
    } else if (g.right === right) groups.push(group.name);
  }
  return { right, groups };
}

// A clock that goes back a little is no reason to end the lease; a stamp further ahead is not believed.
const CLOCK_SLACK_MS = 5 * 60_000;

export function leaseExpired(
  lastSync: unknown,
  now: number,
  hours: number,
): boolean {
  if (typeof lastSync !== "number" || !Number.isFinite(lastSync)) return true;
  if (lastSync > now + CLOCK_SLACK_MS) return true;
  return now - lastSync > Math.max(0, hours) * 3_600_000;
}

export function lostReaders(
  before: TeamState,
  after: TeamState,
): { memberId: string; areaId: string }[] {
  const out: { memberId: string; areaId: string }[] = [];
  for (const m of before.members) {
    for (const a of before.areas) {
      if (canRead(before, m.id, a.id) && !canRead(after, m.id, a.id))
        out.push({ memberId: m.id, areaId: a.id });
    }
  }
  return out;
}

