// The group kinds: setting a group's name and members, and removing it with its grants.
import { isObject } from "../logFiles";
import { isText } from "../records";
import { activeMember, nameOf, refused, str } from "./kind";
import type { EntryKind } from "./kind";

export const groupSet: EntryKind<{ id: string; name: string; memberIds: string[] }> = {
  parse: (d) =>
    isObject(d) &&
    isText(d.id, 1, 64) &&
    isText(d.name, 1, 200) &&
    Array.isArray(d.memberIds) &&
    d.memberIds.every((x) => typeof x === "string")
      ? { id: d.id, name: d.name, memberIds: d.memberIds }
      : refused("badGroup"),
  apply: (w, c) => {
    const t = w.team;
    const group = { id: c.id, name: c.name, memberIds: [...new Set(c.memberIds.filter((x) => activeMember(t, x)))] };
    const i = t.groups.findIndex((g) => g.id === c.id);
    if (i >= 0) t.groups[i] = group;
    else t.groups.push(group);
    return null;
  },
  describe: (d, names, ok) => {
    if (!str(d.name)) return [];
    if (ok && str(d.id)) names.groups.set(d.id, d.name);
    return [{ kind: "group-set", name: d.name, n: Array.isArray(d.memberIds) ? d.memberIds.length : 0 }];
  },
  text: (t, w, who) => (w.kind === "group-set" ? t("team.audit.g.set", { who, name: w.name, n: w.n }) : ""),
};

export const groupRemove: EntryKind<{ id: unknown }> = {
  parse: (d) => ({ id: isObject(d) ? d.id : undefined }),
  apply: (w, c) => {
    w.team.groups = w.team.groups.filter((g) => g.id !== c.id);
    w.team.grants = w.team.grants.filter((g) => !(g.subject.kind === "group" && g.subject.id === c.id));
    return null;
  },
  describe: (d, names) => [{ kind: "group-remove", name: nameOf(names.groups, d.id) }],
  text: (t, w, who) => (w.kind === "group-remove" ? t("team.audit.g.remove", { who, name: w.name }) : ""),
};
