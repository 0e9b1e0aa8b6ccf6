// Where the file dialogs start: the folder last used for that kind of file,
// remembered across runs; without one the native dialog starts at home.
import type { OpenOptions, SaveOptions } from "../shell/backend";

export type FileKind = "prompt" | "project" | "share" | "result";

export const FOLDERS_KEY = "vl.dialogFolders";

const KINDS: readonly FileKind[] = ["prompt", "project", "share", "result"];

function readFolders(): Partial<Record<FileKind, string>> {
  try {
    const raw: unknown = JSON.parse(localStorage.getItem(FOLDERS_KEY) ?? "{}");
    if (typeof raw !== "object" || raw === null) return {};
    const out: Partial<Record<FileKind, string>> = {};
    for (const kind of KINDS) {
      const v = (raw as Record<string, unknown>)[kind];
      if (typeof v === "string" && v.startsWith("/")) out[kind] = v;
    }
    return out;
  } catch {
    return {};
  }
}

/** The folder of `path` (an absolute file path), or null. */
export function folderOf(path: string): string | null {
  if (!path.startsWith("/")) return null;
  const cut = path.lastIndexOf("/");
  return cut === 0 ? "/" : path.slice(0, cut);
}

/** Remembers the folder of a path the user picked for this kind of file. */
export function rememberFolder(kind: FileKind, path: string): void {
  const folder = folderOf(path);
  if (folder === null) return;
  try {
    localStorage.setItem(
      FOLDERS_KEY,
      JSON.stringify({ ...readFolders(), [kind]: folder }),
    );
  } catch {
    // The dialog then starts at home next time.
  }
}

/** The start of a dialog: the remembered folder, with `name` in it for a save. */
export function startPath(kind: FileKind, name?: string): string | undefined {
  const folder = readFolders()[kind];
  if (folder === undefined) return name;
  if (name === undefined) return folder;
  return `${folder === "/" ? "" : folder}/${name}`;
}

/** Save options whose default path starts in this kind's folder. */
export function saveIn(kind: FileKind, name: string, o: SaveOptions = {}): SaveOptions {
  return { ...o, defaultPath: startPath(kind, name) };
}

/** Open options starting in this kind's folder (unless they name a path). */
export function openIn(kind: FileKind, o: OpenOptions = {}): OpenOptions {
  const folder = startPath(kind);
  return o.defaultPath !== undefined || folder === undefined
    ? o
    : { ...o, defaultPath: folder };
}
