// The tabs: which are open, which is active, and their texts and variables.
import { isOpenTab, isWorthKeeping, newTab, type Tab } from "../model";
import { type DocSlice, keepActive, mapTab, withoutKey } from "./shared";

export interface TabsSlice {
  tabs: Tab[];
  activeId: string;
  /** Per tab, raised when its text changed from outside the editor (a sync). */
  rev: Record<string, number>;

  addTab: (fields?: Partial<Tab>) => string;
  closeTab: (id: string) => void;
  deleteTab: (id: string) => void;
  setActive: (id: string) => void;
  openDoc: (id: string) => void;
  updateTab: (id: string, fields: Partial<Tab>) => void;
  setVar: (id: string, name: string, value: string) => void;
  replaceAnchorText: (id: string, anchorId: string, text: string) => void;
}

export const createTabsSlice: DocSlice<TabsSlice> = (set) => ({
  tabs: [],
  activeId: "",
  rev: {},

  addTab: (fields = {}) => {
    const tab = newTab(fields);
    set((s) => ({ tabs: [...s.tabs, tab], activeId: tab.id }));
    return tab.id;
  },

  closeTab: (id) =>
    set((s) => {
      const tab = s.tabs.find((t) => t.id === id);
      if (!tab) return s;
      const openIndex = s.tabs.filter(isOpenTab).indexOf(tab);
      let tabs: Tab[];
      let images = s.images;
      if (isWorthKeeping(tab)) {
        tabs = mapTab(s.tabs, id, (t) => ({
          ...t,
          open: false,
          closedAt: Date.now(),
        }));
      } else {
        tabs = s.tabs.filter((t) => t !== tab);
        images = withoutKey(s.images, id);
      }
      const open = tabs.filter(isOpenTab);
      if (open.length === 0) {
        const fresh = newTab();
        return { tabs: [...tabs, fresh], activeId: fresh.id, images };
      }
      if (s.activeId !== id) return { tabs, images };
      const next = openIndex > 0 ? open[openIndex - 1] : open[0];
      return { tabs, images, activeId: next.id };
    }),

  deleteTab: (id) =>
    set((s) => {
      const tab = s.tabs.find((t) => t.id === id);
      if (!tab || tab.nodeId !== undefined) return s;
      const tabs = s.tabs.filter((t) => t !== tab);
      return {
        ...keepActive(tabs, s.activeId),
        images: withoutKey(s.images, id),
      };
    }),

  setActive: (id) =>
    set((s) =>
      s.activeId !== id && s.tabs.some((t) => t.id === id)
        ? { activeId: id }
        : s,
    ),

  openDoc: (id) =>
    set((s) => {
      const tab = s.tabs.find((t) => t.id === id);
      if (!tab) return s;
      if (isOpenTab(tab) && s.activeId === id) return s;
      const tabs = isOpenTab(tab)
        ? s.tabs
        : mapTab(s.tabs, id, (t) => ({ ...t, open: true }));
      return { tabs, activeId: id };
    }),

  updateTab: (id, fields) =>
    set((s) => {
      if (!s.tabs.some((t) => t.id === id)) return s;
      return {
        tabs: mapTab(s.tabs, id, (t) => {
          const next: Tab = { ...t, ...fields, id: t.id };
          if ("title" in fields && !("autoTitle" in fields))
            delete next.autoTitle;
          return next;
        }),
      };
    }),

  setVar: (id, name, value) =>
    set((s) =>
      s.tabs.some((t) => t.id === id)
        ? {
            tabs: mapTab(s.tabs, id, (t) => ({
              ...t,
              vars: { ...t.vars, [name]: value },
            })),
          }
        : s,
    ),

  replaceAnchorText: (id, anchorId, text) =>
    set((s) => {
      const tab = s.tabs.find((t) => t.id === id);
      const anchor = tab?.anchors.find((a) => a.id === anchorId);
      if (!tab || !anchor) return s;
      const delta = text.length - (anchor.to - anchor.from);
      const content =
        tab.content.slice(0, anchor.from) + text + tab.content.slice(anchor.to);
      const anchors = tab.anchors.map((a) => {
        if (a === anchor) return { ...a, to: a.from + text.length };
        if (a.from >= anchor.to)
          return { ...a, from: a.from + delta, to: a.to + delta };
        return a;
      });
      return { tabs: mapTab(s.tabs, id, (t) => ({ ...t, content, anchors })) };
    }),
});
