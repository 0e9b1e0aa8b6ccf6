// The project file: one project with its folders, prompts and the blocks offered in it. Reading
// takes over only well-formed records of a tree that hangs from its one project, and gives every
// record a fresh id, so that a file imported twice makes two independent projects.
import type {
  Anchor,
  LibraryItem,
  LibraryItemKind,
  Tab,
  TabImages,
  TreeNode,
  TreeNodeKind,
} from "../documents/model";
import type { ProjectImport } from "../documents/store";
import { descendantsOf } from "../library/tree";
import {
  FILE_VERSION,
  acceptAnchors,
  acceptVars,
  imagesOf,
  pictures,
  writtenAnchors,
} from "./promptFile";
import { PROJECT_FILE_MAX } from "./limits";

export const PROJECT_FORMAT = "vellicor-project";

export interface NodeRecord {
  id: string;
  parentId: string | null;
  kind: TreeNodeKind;
  name: string;
  tabId?: string;
  open?: boolean;
}

export interface DocRecord {
  id: string;
  title: string;
  content: string;
  vars: Record<string, string>;
  anchors: Anchor[];
  images: Record<string, string>;
}

export interface BlockRecord {
  id: string;
  title: string;
  content: string;
  kind: LibraryItemKind;
  version: number;
}

export interface ProjectFile {
  format: string;
  version: number;
  name: string;
  nodes: NodeRecord[];
  docs: DocRecord[];
  blocks: BlockRecord[];
}

export type ProjectFileProblem =
  "broken" | "not-project" | "too-new" | "too-deep" | "too-large";

// Far beyond what a person files by hand; past them a file is refused rather than left to freeze
// the window, then every start, with its tree.
/** Levels of folders below the project; its prompts may sit one further. */
export const PROJECT_DEPTH_MAX = 64;

export class ProjectFileError extends Error {
  constructor(readonly code: ProjectFileProblem) {
    super(code);
    this.name = "ProjectFileError";
  }
}

export interface ProjectSource {
  nodes: TreeNode[];
  tabs: Tab[];
  library: LibraryItem[];
  images: TabImages;
}

export function buildProjectFile(
  state: ProjectSource,
  projectId: string,
): ProjectFile {
  const project = state.nodes.find(
    (n) => n.id === projectId && n.kind === "project",
  );
  if (!project) throw new Error("Projekt nicht gefunden");
  const inside = descendantsOf(state.nodes, projectId);
  inside.add(projectId);
  const nodes: NodeRecord[] = state.nodes
    .filter((n) => inside.has(n.id))
    .map((n) => ({
      id: n.id,
      parentId: n === project ? null : n.parentId,
      kind: n.kind,
      name: n.name,
      ...(n.kind === "prompt" && n.tabId !== undefined
        ? { tabId: n.tabId }
        : {}),
      ...(n.open !== undefined ? { open: n.open } : {}),
    }));
  const docs: DocRecord[] = [];
  for (const node of nodes) {
    if (node.kind !== "prompt") continue;
    const tab = state.tabs.find((t) => t.id === node.tabId);
    if (!tab) continue;
    const own = pictures(state.images[tab.id]);
    const anchors = writtenAnchors(tab.anchors, own);
    docs.push({
      id: tab.id,
      title: tab.title,
      content: tab.content,
      vars: { ...tab.vars },
      anchors,
      images: imagesOf(anchors, own),
    });
  }
  const blocks: BlockRecord[] = state.library
    .filter((item) => item.projectIds?.includes(projectId))
    .map((item) => ({
      id: item.id,
      title: item.title,
      content: item.content,
      kind: item.kind,
      version: item.version ?? 1,
    }));
  return {
    format: PROJECT_FORMAT,
    version: FILE_VERSION,
    name: project.name,
    nodes,
    docs,
    blocks,
  };
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";
const textOr = (v: unknown) => (isText(v) ? v : "");
const listOf = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const KINDS: readonly string[] = ["project", "folder", "prompt"];

/** The first record of each id; a later one with the same id is dropped. */
function firstOfEach<T extends { id: string }>(records: T[]): T[] {
  const seen = new Set<string>();
  return records.filter((r) => !seen.has(r.id) && Boolean(seen.add(r.id)));
}

export function parseProjectFile(text: string): ProjectFile {
  // The shell bounds a file's bytes before reading; a text of more characters than that is over it too.
  if (text.length > PROJECT_FILE_MAX) throw new ProjectFileError("too-large");
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    throw new ProjectFileError("broken");
  }
  if (!isObject(data) || data.format !== PROJECT_FORMAT)
    throw new ProjectFileError("not-project");
  if (typeof data.version !== "number" || !(data.version <= FILE_VERSION))
    throw new ProjectFileError("too-new");

  const records: NodeRecord[] = firstOfEach(
    listOf(data.nodes).flatMap((n): NodeRecord[] => {
      if (!isObject(n) || !isText(n.id) || !KINDS.includes(n.kind as string))
        return [];
      if (n.parentId !== null && !isText(n.parentId)) return [];
      return [
        {
          id: n.id,
          parentId: n.parentId,
          kind: n.kind as TreeNodeKind,
          name: textOr(n.name),
          ...(isText(n.tabId) ? { tabId: n.tabId } : {}),
          ...(typeof n.open === "boolean" ? { open: n.open } : {}),
        },
      ];
    }),
  );
  const roots = records.filter((n) => n.parentId === null);
  if (roots.length !== 1 || roots[0].kind !== "project")
    throw new ProjectFileError("broken");

  const docs: DocRecord[] = firstOfEach(
    listOf(data.docs).flatMap((d): DocRecord[] => {
      if (!isObject(d) || !isText(d.id)) return [];
      const content = textOr(d.content);
      const images = pictures(d.images);
      const anchors = acceptAnchors(d.anchors, content, images);
      return [
        {
          id: d.id,
          title: textOr(d.title),
          content,
          vars: acceptVars(d.vars),
          anchors,
          images: imagesOf(anchors, images),
        },
      ];
    }),
  );

  const blocks: BlockRecord[] = firstOfEach(
    listOf(data.blocks).flatMap((b): BlockRecord[] => {
      if (!isObject(b) || !isText(b.id) || !isText(b.title)) return [];
      if (!isText(b.content)) return [];
      if (b.kind !== "snippet" && b.kind !== "template") return [];
      const version =
        Number.isInteger(b.version) && (b.version as number) > 0
          ? (b.version as number)
          : 1;
      return [
        { id: b.id, title: b.title, content: b.content, kind: b.kind, version },
      ];
    }),
  );

  return {
    format: PROJECT_FORMAT,
    version: data.version,
    name: textOr(data.name),
    nodes: hangingFromRoot(records, roots[0], new Set(docs.map((d) => d.id))),
    docs,
    blocks,
  };
}

/**
 * The records that form a tree below the root, in file order: each under a container that is
 * itself kept, no project below the root, and a prompt only for a document of the file that no
 * earlier prompt has filed. Whatever else a file holds (cycles, orphans) cannot be shown and is dropped.
 */
function hangingFromRoot(
  records: NodeRecord[],
  root: NodeRecord,
  docIds: Set<string>,
): NodeRecord[] {
  const children = new Map<string, NodeRecord[]>();
  for (const r of records) {
    if (r.parentId === null || r.kind === "project") continue;
    const list = children.get(r.parentId);
    if (list) list.push(r);
    else children.set(r.parentId, [r]);
  }
  const reached = new Set<string>([root.id]);
  const depths = new Map<string, number>([[root.id, 0]]);
  const queue = [root];
  while (queue.length > 0) {
    const container = queue.pop()!;
    const depth = depths.get(container.id)! + 1;
    for (const child of children.get(container.id) ?? []) {
      if (reached.has(child.id)) continue;
      reached.add(child.id);
      if (child.kind === "prompt") continue;
      if (depth > PROJECT_DEPTH_MAX) throw new ProjectFileError("too-deep");
      depths.set(child.id, depth);
      queue.push(child);
    }
  }
  const filed = new Set<string>();
  return records.flatMap((r): NodeRecord[] => {
    if (!reached.has(r.id)) return [];
    if (r.kind !== "prompt") {
      const { tabId: _none, ...container } = r;
      return [container];
    }
    if (r.tabId === undefined || !docIds.has(r.tabId) || filed.has(r.tabId))
      return [];
    filed.add(r.tabId);
    return [r];
  });
}

export function remapProjectFile(
  file: ProjectFile,
  makeId: () => string,
): ProjectImport {
  const nodeIds = new Map(file.nodes.map((n) => [n.id, makeId()]));
  const docIds = new Map(file.docs.map((d) => [d.id, makeId()]));
  const blockIds = new Map(file.blocks.map((b) => [b.id, makeId()]));
  const root = file.nodes.find((n) => n.parentId === null)!;
  const rootId = nodeIds.get(root.id)!;

  const nodes: TreeNode[] = file.nodes.map((n) => ({
    id: nodeIds.get(n.id)!,
    parentId: n.parentId === null ? null : nodeIds.get(n.parentId)!,
    kind: n.kind,
    name: n.name,
    ...(n.kind === "prompt" && n.tabId !== undefined
      ? { tabId: docIds.get(n.tabId)! }
      : {}),
    ...(n.open !== undefined ? { open: n.open } : {}),
  }));
  const nodeOfDoc = new Map<string, string>();
  for (const n of nodes)
    if (n.tabId !== undefined && !nodeOfDoc.has(n.tabId))
      nodeOfDoc.set(n.tabId, n.id);
  const firstPrompt = nodes.find((n) => n.kind === "prompt");
  const firstTabId = firstPrompt?.tabId;

  const images: TabImages = {};
  const tabs: Tab[] = file.docs.map((doc) => {
    const id = docIds.get(doc.id)!;
    const anchors = doc.anchors.map((a): Anchor => {
      if (!a.ref) return { ...a };
      const ref = { ...a.ref };
      if (ref.kind === "tab" && docIds.has(ref.srcId)) {
        ref.srcId = docIds.get(ref.srcId)!;
        delete ref.srcPath;
      } else if (ref.kind === "block" && blockIds.has(ref.srcId)) {
        ref.srcId = blockIds.get(ref.srcId)!;
      }
      return { ...a, ref };
    });
    if (Object.keys(doc.images).length > 0) images[id] = { ...doc.images };
    const nodeId = nodeOfDoc.get(id);
    return {
      id,
      title: doc.title,
      content: doc.content,
      vars: { ...doc.vars },
      anchors,
      ...(nodeId !== undefined ? { nodeId } : {}),
      open: id === firstTabId,
    };
  });

  const library: LibraryItem[] = file.blocks.map((b) => ({
    id: blockIds.get(b.id)!,
    kind: b.kind,
    title: b.title,
    content: b.content,
    version: b.version,
    projectIds: [rootId],
  }));

  return {
    rootId,
    ...(firstTabId !== undefined ? { firstTabId } : {}),
    nodes,
    tabs,
    images,
    library,
  };
}
