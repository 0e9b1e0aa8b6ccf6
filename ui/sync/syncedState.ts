import type {
  Anchor,
  LibraryFolder,
  LibraryItem,
  TreeNode,
} from "../documents/model";

/** One filed prompt as cloud sync merged it. */
export interface SyncedDoc {
  id: string;
  nodeId: string;
  title: string;
  content: string;
  vars: Record<string, string>;
  anchors: Anchor[];
  autoTitle?: true;
  /** Anchor id → data URL. */
  images: Record<string, string>;
}

/** What cloud sync hands to the document store after a merge. */
export interface SyncedState {
  library: LibraryItem[];
  folders: Omit<LibraryFolder, "open">[];
  nodes: Omit<TreeNode, "open">[];
  docs: SyncedDoc[];
}
