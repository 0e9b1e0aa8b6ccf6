// The member kinds: admitting, renaming or promoting, and removing a member.
import { publicOf } from "../crypto";
import type { PublicIdentity } from "../crypto";
import { isObject } from "../logFiles";
import { isText } from "../records";
import { activeMember, nameOf, refused, str } from "./kind";
import type { EntryKind } from "./kind";

export const memberAdd: EntryKind<{ identity: PublicIdentity; name: string; admin: boolean }> = {
  parse: (d) =>
    isObject(d) && isObject(d.identity) && isText(d.name, 1, 200)
      ? { identity: d.identity as unknown as PublicIdentity, name: d.name, admin: !!d.admin }
      : refused("badMember"),
  apply: (w, c) => {
    if (w.team.members.some((m) => m.id === c.identity.id)) return "badMember";
    w.identities[c.identity.id] = publicOf(c.identity);
    w.team.members.push({ id: c.identity.id, name: c.name, ...(c.admin ? { admin: true as const } : {}) });
    return null;
  },
  describe: (d, names, ok) => {
    const id = isObject(d.identity) ? d.identity.id : undefined;
    if (ok && str(id) && str(d.name)) names.members.set(id, d.name);
    return str(d.name) ? [{ kind: "member-add", name: d.name, admin: !!d.admin }] : [];
  },
  text: (t, w, who) =>
    w.kind === "member-add" ? t(w.admin ? "team.audit.m.addAdmin" : "team.audit.m.add", { who, name: w.name }) : "",
};

export const memberUpdate: EntryKind<{ id: string; name?: unknown; admin?: boolean }> = {
  parse: (d) =>
    isObject(d) && str(d.id)
      ? {
          id: d.id,
          ...(d.name !== undefined ? { name: d.name } : {}),
          ...(d.admin !== undefined ? { admin: !!d.admin } : {}),
        }
      : refused("memberUnknown"),
  apply: (w, c) => {
    const m = activeMember(w.team, c.id);
    if (!m) return "memberUnknown";
    if (c.name !== undefined && !isText(c.name, 1, 200)) return "badName";
    if (c.name !== undefined) m.name = c.name;
    if (c.admin === true) m.admin = true;
    else if (c.admin === false) delete m.admin;
    return null;
  },
  describe: (d, names, ok) => {
    const out = [];
    if (str(d.name)) {
      out.push({ kind: "member-rename" as const, name: d.name });
      if (ok && str(d.id)) names.members.set(d.id, d.name);
    }
    if (typeof d.admin === "boolean")
      out.push({ kind: "member-admin" as const, name: nameOf(names.members, d.id), admin: d.admin });
    return out;
  },
  text: (t, w, who) =>
    w.kind === "member-admin"
      ? t(w.admin ? "team.audit.m.admin" : "team.audit.m.unadmin", { who, name: w.name })
      : w.kind === "member-rename"
        ? t("team.audit.m.rename", { who, name: w.name })
        : "",
};

export const memberRemove: EntryKind<{ id: string }> = {
  parse: (d) => (isObject(d) && str(d.id) ? { id: d.id } : refused("memberUnknown")),
  apply: (w, c) => {
    const m = activeMember(w.team, c.id);
    if (!m) return "memberUnknown";
    m.removed = true;
    for (const g of w.team.groups) g.memberIds = g.memberIds.filter((x) => x !== m.id);
    return null;
  },
  describe: (d, names) => [{ kind: "member-remove", name: nameOf(names.members, d.id) }],
  text: (t, w, who) => (w.kind === "member-remove" ? t("team.audit.m.remove", { who, name: w.name }) : ""),
};
