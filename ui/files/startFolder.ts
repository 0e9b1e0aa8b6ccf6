// Where the file dialogs start: the folder last used for that kind of file,
// remembered across runs; without one the native dialog starts at home.
import { defineSetting, jsonRecord } from "../platform/settings";
import type { OpenOptions, SaveOptions } from "../platform/backend";
import { translate } from "../platform/texts";

export type FileKind = "prompt" | "project" | "share" | "result";

const KINDS: readonly FileKind[] = ["prompt", "project", "share", "result"];

type Folders = Partial<Record<FileKind, string>>;

/** Per kind, an absolute folder; anything else stored is left out. */
const foldersSetting = defineSetting<Folders>("dialogFolders", {
  parse: (stored) => {
    const raw = jsonRecord(stored) ?? {};
    const out: Folders = {};
    for (const kind of KINDS) {
      const v = raw[kind];
      if (typeof v === "string" && v.startsWith("/")) out[kind] = v;
    }
    return out;
  },
  format: (folders) => JSON.stringify(folders),
});
export const FOLDERS_KEY = foldersSetting.key;

const readFolders = (): Folders => foldersSetting.read();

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
  // A failed write starts the dialog at home next time.
  foldersSetting.write({ ...readFolders(), [kind]: folder });
}

/** The start of a dialog: the remembered folder, with `name` in it for a save. */
export function startPath(kind: FileKind, name?: string): string | undefined {
  const folder = readFolders()[kind];
  if (folder === undefined) return name;
  if (name === undefined) return folder;
  return `${folder === "/" ? "" : folder}/${name}`;
}

// Without a title of its own a native dialog shows the program's file name.
const OPEN_TITLES = {
  prompt: "dlg.open.prompt",
  project: "dlg.open.project",
  share: "dlg.open.share",
  result: "dlg.open.prompt",
} as const;
const SAVE_TITLES = {
  prompt: "dlg.save.prompt",
  project: "dlg.save.project",
  share: "dlg.save.share",
  result: "dlg.save.result",
} as const;

/** Save options whose default path starts in this kind's folder. */
export function saveIn(kind: FileKind, name: string, o: SaveOptions = {}): SaveOptions {
  return {
    title: translate(SAVE_TITLES[kind]),
    ...o,
    defaultPath: startPath(kind, name),
  };
}

/** Open options starting in this kind's folder (unless they name a path). */
export function openIn(kind: FileKind, o: OpenOptions = {}): OpenOptions {
  const titled = { title: translate(OPEN_TITLES[kind]), ...o };
  const folder = startPath(kind);
  return o.defaultPath !== undefined || folder === undefined
    ? titled
    : { ...titled, defaultPath: folder };
}
