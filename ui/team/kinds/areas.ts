// The area kinds: creating an area, renaming it or closing it to export, and granting a right in it.
import { isObject } from "../logFiles";
import { isText } from "../records";
import type { Right, Subject } from "../types";
import { nameOf, refused, str } from "./kind";
import type { EntryKind } from "./kind";

export const areaCreate: EntryKind<{ id: string; name: string; noExport: boolean }> = {
  parse: (d) => {
    const a = isObject(d) ? d.area : undefined;
    return isObject(a) && isText(a.id, 1, 64) && isText(a.name, 1, 200)
      ? { id: a.id, name: a.name, noExport: !!a.noExport }
      : refused("badArea");
  },
  apply: (w, c) => {
    if (w.team.areas.some((x) => x.id === c.id)) return "badArea";
    w.team.areas.push({ id: c.id, name: c.name, ...(c.noExport ? { noExport: true as const } : {}) });
    return null;
  },
  describe: (d, names, ok) => {
    const a = isObject(d.area) ? d.area : {};
    if (!str(a.name)) return [];
    if (ok && str(a.id)) names.areas.set(a.id, a.name);
    return [{ kind: "area-create", name: a.name }];
  },
  text: (t, w, who) => (w.kind === "area-create" ? t("team.audit.a.create", { who, name: w.name }) : ""),
};

export const areaUpdate: EntryKind<{ areaId: string; name?: unknown; noExport?: boolean }> = {
  parse: (d) =>
    isObject(d) && str(d.areaId)
      ? {
          areaId: d.areaId,
          ...(d.name !== undefined ? { name: d.name } : {}),
          ...(d.noExport !== undefined ? { noExport: !!d.noExport } : {}),
        }
      : refused("areaUnknown"),
  apply: (w, c) => {
    const a = w.team.areas.find((x) => x.id === c.areaId);
    if (!a) return "areaUnknown";
    if (c.name !== undefined && !isText(c.name, 1, 200)) return "badName";
    if (c.name !== undefined) a.name = c.name;
    if (c.noExport === true) a.noExport = true;
    else if (c.noExport === false) delete a.noExport;
    return null;
  },
  describe: (d, names, ok) => {
    const out = [];
    if (str(d.name)) {
      out.push({ kind: "area-rename" as const, name: d.name });
      if (ok && str(d.areaId)) names.areas.set(d.areaId, d.name);
    }
    if (typeof d.noExport === "boolean")
      out.push({ kind: "area-lock" as const, area: nameOf(names.areas, d.areaId), locked: d.noExport });
    return out;
  },
  text: (t, w, who) =>
    w.kind === "area-rename"
      ? t("team.audit.a.rename", { who, name: w.name })
      : w.kind === "area-lock"
        ? t(w.locked ? "team.audit.a.lock" : "team.audit.a.unlock", { who, area: w.area })
        : "",
};

const RIGHTS = new Set<unknown>([null, "read", "edit", "manage"]);

export const grantSet: EntryKind<{ areaId: string; subject: Subject; right: unknown }> = {
  parse: (d) => {
    const s = isObject(d) ? d.subject : undefined;
    if (!isObject(d) || !str(d.areaId) || !isObject(s) || (s.kind !== "member" && s.kind !== "group") || !isText(s.id, 1, 64))
      return refused("badGrant");
    return { areaId: d.areaId, subject: { kind: s.kind, id: s.id }, right: d.right };
  },
  apply: (w, c) => {
    const t = w.team;
    if (!t.areas.some((x) => x.id === c.areaId)) return "badGrant";
    if (!RIGHTS.has(c.right)) return "badRight";
    const same = (g: (typeof t.grants)[number]) =>
      g.areaId === c.areaId && g.subject.kind === c.subject.kind && g.subject.id === c.subject.id;
    t.grants = t.grants.filter((g) => !same(g));
    if (c.right !== null) t.grants.push({ areaId: c.areaId, subject: c.subject, right: c.right as Right });
    return null;
  },
  describe: (d, names) => {
    const s = isObject(d.subject) ? d.subject : {};
    const who = s.kind === "group" ? nameOf(names.groups, s.id) : nameOf(names.members, s.id);
    return [{ kind: "grant", who, area: nameOf(names.areas, d.areaId), right: str(d.right) ? d.right : null }];
  },
  text: (t, w, who) =>
    w.kind !== "grant"
      ? ""
      : w.right
        ? t("team.audit.grant", { who, name: w.who, right: t(`team.right.${w.right}`), area: w.area })
        : t("team.audit.revoke", { who, name: w.who, area: w.area }),
};
