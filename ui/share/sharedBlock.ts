// One library item as it leaves the application: in share codes, share files and team areas.
import type { LibraryItem, LibraryItemKind } from "../documents/model";
import { useDocStore } from "../documents/store";

export interface SharedBlock {
  v: 1;
  kind: LibraryItemKind;
  id: string;
  title: string;
  content: string;
  version: number;
}

export const SHARED_ID = /^[A-Za-z0-9_-]{8,64}$/;
export const MAX_SHARED_TITLE = 200;
export const MAX_SHARED_CONTENT = 50_000;

/** Runs of control characters become one blank; the result is trimmed. */
export const cleanTitle = (title: string) =>
  // eslint-disable-next-line no-control-regex
  title.replace(/[\u0000-\u001f\u007f]+/g, " ").trim();

export const acceptableTitle = (title: string) =>
  title.length > 0 && title.length <= MAX_SHARED_TITLE && !/[<>]/.test(title);

const versionOf = (v: unknown) =>
  typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= 99_999 ? v : 1;

/** The cleaned record; throws for anything that breaks a rule. */
export function parseSharedBlock(value: unknown): SharedBlock {
  const b = value as Record<string, unknown>;
  if (!b || typeof b !== "object" || Array.isArray(b))
    throw new Error("invalid");
  if (b.v !== 1 || (b.kind !== "snippet" && b.kind !== "template"))
    throw new Error("invalid");
  if (typeof b.id !== "string" || !SHARED_ID.test(b.id))
    throw new Error("invalid");
  if (typeof b.title !== "string" || typeof b.content !== "string")
    throw new Error("invalid");
  const title = cleanTitle(b.title);
  const content = b.content.replaceAll("\u0000", "");
  if (!acceptableTitle(title) || content.length > MAX_SHARED_CONTENT)
    throw new Error("invalid");
  return {
    v: 1,
    kind: b.kind,
    id: b.id,
    title,
    content,
    version: versionOf(b.version),
  };
}

export const toSharedBlock = (item: LibraryItem): SharedBlock => ({
  v: 1,
  kind: item.kind,
  id: item.origin ?? item.id,
  title: item.title,
  content: item.content,
  version: item.version ?? 1,
});

export function adoptSharedBlock(
  block: SharedBlock,
  options: { folderId?: string; projectIds?: string[] } = {},
): LibraryItem {
  const s = useDocStore.getState();
  const folderId =
    options.folderId && s.libFolders.some((f) => f.id === options.folderId)
      ? options.folderId
      : undefined;
  return s.addLib({
    kind: block.kind,
    title: block.title,
    content: block.content,
    origin: block.id,
    projectIds: options.projectIds ?? [],
    ...(folderId ? { folderId } : {}),
  });
}

export function updateLocalBlock(item: LibraryItem, block: SharedBlock): void {
  useDocStore.getState().updateLib(item.id, {
    content: block.content,
    version: (item.version ?? 1) + 1,
    origin: item.origin ?? block.id,
  });
}
