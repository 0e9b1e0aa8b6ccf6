// The quick window's list: library blocks and templates, then prompt tabs, searched word by word.
import { shownTitle } from "../documents/model";

export interface QuickItem {
  id: string;
  kind: "block" | "template" | "prompt";
  title: string;
  content: string;
  vars: Record<string, string>;
}

const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

/** Library items in stored order (each as a block or a template), then prompt tabs that have content; anything malformed is left out. */
export function collectQuickItems(state: unknown): QuickItem[] {
  if (!isRecord(state)) return [];
  const items: QuickItem[] = [];
  if (Array.isArray(state.library)) {
    for (const b of state.library) {
      if (!isRecord(b)) continue;
      if (typeof b.id === "string" && typeof b.title === "string" && typeof b.content === "string") {
        const kind = b.kind === "template" ? "template" : "block";
        items.push({ id: b.id, kind, title: b.title, content: b.content, vars: {} });
      }
    }
  }
  if (Array.isArray(state.tabs)) {
    for (const t of state.tabs) {
      if (!isRecord(t)) continue;
      if (typeof t.id !== "string" || typeof t.content !== "string" || !t.content.trim()) continue;
      const vars: Record<string, string> = {};
      if (isRecord(t.vars)) {
        for (const [k, v] of Object.entries(t.vars)) if (typeof v === "string") vars[k] = v;
      }
      const title = typeof t.title === "string" && t.title !== "" ? shownTitle(t.title) : "…";
      items.push({ id: t.id, kind: "prompt", title, content: t.content, vars });
    }
  }
  return items;
}

/**
 * Each word of the query scores 3 at the start of the title, 2 inside it, 1 in the content; an item
 * must match every word. Highest sum first; equal sums keep the list's order.
 */
export function searchQuickItems(items: QuickItem[], query: string): QuickItem[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return items;
  const scored: { item: QuickItem; score: number }[] = [];
  for (const item of items) {
    const title = item.title.toLowerCase();
    const content = item.content.toLowerCase();
    let score = 0;
    let all = true;
    for (const w of words) {
      if (title.startsWith(w)) score += 3;
      else if (title.includes(w)) score += 2;
      else if (content.includes(w)) score += 1;
      else {
        all = false;
        break;
      }
    }
    if (all) scored.push({ item, score });
  }
  // Array.prototype.sort is stable.
  return scored.sort((a, b) => b.score - a.score).map((s) => s.item);
}

/** The row's snippet: white space runs made one space, the first 90 characters. */
export function snippet(content: string): string {
  return content.replace(/\s+/g, " ").slice(0, 90);
}
