// Where a locked reference's text comes from, and how it stands against its source.
import type { AnchorRef, LibraryItem, Tab } from "../documents/model";
import { useDocStore } from "../documents/store";

/** FNV-1a over the UTF-16 code units, in hexadecimal, then ":" and the length. */
export function tabRevision(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++)
    h = Math.imul(h ^ text.charCodeAt(i), 0x01000193) >>> 0;
  return `${h.toString(16)}:${text.length}`;
}

/** A block's revision: its version in decimal, "1" when it has none. */
export function blockRevision(version: number | undefined): string {
  return String(version ?? 1);
}

export interface Source {
  text: string;
  rev: string;
  title: string;
}

export interface Sources {
  tabs: Tab[];
  library: LibraryItem[];
}

const fromStore = (): Sources => useDocStore.getState();

export function resolveSource(
  ref: AnchorRef,
  sources: Sources = fromStore(),
): Source | null {
  if (ref.kind === "block") {
    const item = sources.library.find((i) => i.id === ref.srcId);
    return item
      ? {
          text: item.content,
          rev: blockRevision(item.version),
          title: item.title,
        }
      : null;
  }
  const tab =
    sources.tabs.find((t) => t.id === ref.srcId) ??
    (ref.srcPath !== undefined
      ? sources.tabs.find((t) => t.path === ref.srcPath)
      : undefined);
  return tab
    ? { text: tab.content, rev: tabRevision(tab.content), title: tab.title }
    : null;
}

export type RefStatus = "current" | "ignored" | "outdated";
export type DisplayStatus = "ok" | "outdated" | "missing";

export const STATUS_RANK: Record<RefStatus, number> = {
  outdated: 0,
  ignored: 1,
  current: 2,
};

export function refStatus(ref: AnchorRef, currentRev: string): RefStatus {
  if (currentRev === ref.rev) return "current";
  if (ref.ignored !== undefined && currentRev === ref.ignored) return "ignored";
  return "outdated";
}

export function displayStatus(
  ref: AnchorRef,
  sources: Sources = fromStore(),
): DisplayStatus {
  const src = resolveSource(ref, sources);
  if (!src) return "missing";
  return refStatus(ref, src.rev) === "outdated" ? "outdated" : "ok";
}
