// The pictures of the tabs, kept by anchor in their own saved file.
import type { Anchor, TabImages } from "../model";
import { type DocSlice, mapTab } from "./shared";

export interface ImagesSlice {
  images: TabImages;

  setAnchors: (id: string, anchors: Anchor[]) => void;
  addImage: (id: string, anchorId: string, dataUrl: string) => void;
}

export const createImagesSlice: DocSlice<ImagesSlice> = (set) => ({
  images: {},

  setAnchors: (id, anchors) =>
    set((s) => {
      if (!s.tabs.some((t) => t.id === id)) return s;
      const tabs = mapTab(s.tabs, id, (t) => ({ ...t, anchors }));
      const entry = s.images[id];
      if (!entry) return { tabs };
      const ids = new Set(anchors.map((a) => a.id));
      const kept = Object.entries(entry).filter(([anchorId]) =>
        ids.has(anchorId),
      );
      // Typing moves anchors on every key; the image file is rewritten only
      // when a picture actually goes.
      if (kept.length === Object.keys(entry).length) return { tabs };
      return { tabs, images: { ...s.images, [id]: Object.fromEntries(kept) } };
    }),

  addImage: (id, anchorId, dataUrl) =>
    set((s) => {
      const tab = s.tabs.find((t) => t.id === id);
      if (!tab?.anchors.some((a) => a.id === anchorId)) return s;
      return {
        images: { ...s.images, [id]: { ...s.images[id], [anchorId]: dataUrl } },
      };
    }),
});
