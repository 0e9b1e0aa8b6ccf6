// The area contents: a sealed item, or its removal; and the area keys wrapped to each reader.
import type { WrappedKey } from "../keys";
import { isObject } from "../logFiles";
import { isText } from "../records";
import type { ContentSlot } from "../types";
import { nameOf, refused, str } from "./kind";
import type { EntryKind } from "./kind";

export const keys: EntryKind<{ wrapped: WrappedKey[] }> = {
  parse: (d) => {
    const list = isObject(d) ? d.wrapped : undefined;
    const ok =
      isObject(d) &&
      Array.isArray(list) &&
      list.every((k) => isObject(k) && k.areaId === d.areaId && typeof k.to === "string");
    return ok ? { wrapped: list as WrappedKey[] } : refused("badKeys");
  },
  apply: (w, c) => {
    w.keys.push(...c.wrapped);
    return null;
  },
  describe: () => [],
  text: () => "",
};

export const content: EntryKind<{ areaId: string; itemId: string; sealed: ContentSlot["sealed"] }> = {
  parse: (d) => {
    const sealed = isObject(d) ? d.sealed : undefined;
    if (!isObject(d) || !str(d.areaId) || !isText(d.itemId, 1, 64) || !(sealed === null || (isObject(sealed) && typeof sealed.data === "string")))
      return refused("badContent");
    return { areaId: d.areaId, itemId: d.itemId, sealed: sealed as ContentSlot["sealed"] };
  },
  apply: (w, c, author, seq) => {
    (w.content[c.areaId] ??= {})[c.itemId] = { sealed: c.sealed, author, seq };
    return null;
  },
  describe: async (d, names, ok) => {
    if (!str(d.itemId) || !str(d.areaId)) return [];
    const slot = `${d.areaId}|${d.itemId}`;
    const type = d.itemId.startsWith("p-") ? "prompt" : "block";
    if (d.sealed) {
      const title = await names.title(d.areaId, d.itemId, d.sealed);
      if (title) names.titles.set(slot, title);
    }
    const op = d.sealed === null ? "delete" : names.present.has(slot) ? "update" : "create";
    if (ok) {
      if (op === "delete") names.present.delete(slot);
      else names.present.add(slot);
    }
    const title = names.titles.get(slot);
    return [{ kind: "item", op, type, area: nameOf(names.areas, d.areaId), ...(title ? { title } : {}) }];
  },
  text: (t, w, who) => {
    if (w.kind !== "item") return "";
    const prompt = w.type === "prompt";
    const what = w.title
      ? t(prompt ? "team.audit.kind.prompt" : "team.audit.kind.block", { title: w.title })
      : t(prompt ? "team.audit.kind.promptAny" : "team.audit.kind.blockAny");
    return t(`team.audit.item.${w.op}`, { who, what, area: w.area });
  },
};
