// Comparing a pack with the library and taking it in.
import type { LibraryItem } from "../documents/model";
import { useDocStore } from "../documents/store";
import type { SharedPack } from "./codes";
import {
  findLibraryMatch,
  importSharedBlock,
  updateFromShared,
  type SharedBlock,
} from "./sharedBlock";

export interface PackRow {
  doc: SharedBlock;
  existing?: LibraryItem;
  state: "new" | "same" | "changed";
}

export function comparePack(
  library: LibraryItem[],
  pack: SharedPack,
): PackRow[] {
  return pack.items.map((doc) => {
    const existing = findLibraryMatch(library, doc);
    if (!existing) return { doc, state: "new" };
    return {
      doc,
      existing,
      state: existing.content === doc.content ? "same" : "changed",
    };
  });
}

export function packWork(
  pack: SharedPack,
  rows: PackRow[],
  update: boolean,
  prompts: boolean,
): number {
  const count = (s: PackRow["state"]) =>
    rows.filter((r) => r.state === s).length;
  return (
    count("new") +
    (update ? count("changed") : 0) +
    (prompts ? pack.prompts.length : 0)
  );
}

export function importPack(
  pack: SharedPack,
  rows: PackRow[],
  update: boolean,
  prompts: boolean,
): { added: number; updated: number; tabs: number } {
  const fresh = rows.filter((r) => r.state === "new");
  if (fresh.length > 0) {
    const s = useDocStore.getState();
    const name = pack.title.trim().toLowerCase();
    const folderId =
      s.libFolders.find((f) => f.name.trim().toLowerCase() === name)?.id ??
      s.addLibFolder(pack.title);
    for (const row of fresh)
      importSharedBlock(row.doc, { folderId, projectIds: [] });
  }
  let updated = 0;
  if (update) {
    for (const row of rows) {
      if (row.state !== "changed" || !row.existing) continue;
      // The item as it stands now, so its version rises from the current one.
      const now = useDocStore
        .getState()
        .library.find((i) => i.id === row.existing!.id);
      if (!now) continue;
      updateFromShared(now, row.doc);
      updated++;
    }
  }
  let tabs = 0;
  if (prompts) {
    const known = new Set(
      useDocStore
        .getState()
        .tabs.map((t) => JSON.stringify([t.title, t.content])),
    );
    for (const p of pack.prompts) {
      if (known.has(JSON.stringify([p.title, p.content]))) continue;
      useDocStore.getState().addTab({ title: p.title, content: p.content });
      tabs++;
    }
  }
  return { added: fresh.length, updated, tabs };
}
