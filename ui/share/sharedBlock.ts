// One library item as it leaves the application: in share codes, share files and team areas.
import type { LibraryItem } from "../documents/model";
import { useDocStore } from "../documents/store";
import { translate } from "../platform/texts";
import type { SharedBlock } from "./sharedData";

export {
  ShareError,
  SHARED_ID,
  MAX_SHARED_TITLE,
  MAX_SHARED_CONTENT,
  cleanTitle,
  acceptableTitle,
  cleanShareText,
  sharedVersion,
  isRecord,
  validateSharedBlock,
  type SharedBlock,
  type ShareErrorReason,
} from "./sharedData";

export const toSharedBlock = (item: LibraryItem): SharedBlock => ({
  v: 1,
  kind: item.kind,
  id: item.origin ?? item.id,
  title: item.title,
  content: item.content,
  version: item.version ?? 1,
});

/** The first item, in library order, known under the block's id. */
export function findLibraryMatch(
  library: LibraryItem[],
  block: Pick<SharedBlock, "id">,
): LibraryItem | undefined {
  return library.find((i) => i.id === block.id || i.origin === block.id);
}

export function importSharedBlock(
  block: SharedBlock,
  options: { folderId?: string | null; projectIds?: string[] } = {},
  copy = false,
): LibraryItem {
  const s = useDocStore.getState();
  const folderId =
    options.folderId && s.libFolders.some((f) => f.id === options.folderId)
      ? options.folderId
      : undefined;
  const item = s.addLib({
    kind: block.kind,
    title: copy
      ? translate("import.copyTitle", { title: block.title })
      : block.title,
    content: block.content,
    origin: block.id,
    ...(folderId ? { folderId } : {}),
  });
  // Exactly the chosen projects, whatever project the active tab lies in.
  useDocStore.getState().setLibProjects(item.id, options.projectIds ?? []);
  return useDocStore.getState().library.find((i) => i.id === item.id) ?? item;
}

export function updateFromShared(item: LibraryItem, block: SharedBlock): void {
  useDocStore.getState().updateLib(item.id, {
    content: block.content,
    version: (item.version ?? 1) + 1,
    origin: item.origin ?? block.id,
  });
}
