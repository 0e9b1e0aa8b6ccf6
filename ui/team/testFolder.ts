// Team folders for tests: a real temporary folder with create-new files, and a view of one that shows its
// names in a chosen order.
import {
  lstatSync,
  mkdtempSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import type { TeamFolder } from "./folder";

export interface DiskFolder extends TeamFolder {
  root: string;
  remove(): void;
}

export function diskFolder(): DiskFolder {
  const root = mkdtempSync(join(tmpdir(), "vellicor-team-"));
  const at = (rel: string) => (rel ? join(root, ...rel.split("/")) : root);
  return {
    root,
    list: async (rel) => {
      try {
        // Like the native listing: a link is refused, not followed.
        if (!lstatSync(at(rel)).isDirectory())
          throw new Error("Ungültiger Pfad");
      } catch (e) {
        if ((e as NodeJS.ErrnoException).code === "ENOENT") return [];
        throw e;
      }
      return readdirSync(at(rel))
        .filter((n) => !n.startsWith(".") && /^[A-Za-z0-9._-]{1,80}$/.test(n))
        .sort();
    },
    read: async (rel) => {
      try {
        return readFileSync(at(rel), "utf8");
      } catch (e) {
        if ((e as NodeJS.ErrnoException).code === "ENOENT") return null;
        throw e;
      }
    },
    create: async (rel, text) => {
      mkdirSync(dirname(at(rel)), { recursive: true });
      try {
        writeFileSync(at(rel), text, { flag: "wx" });
      } catch (e) {
        if ((e as NodeJS.ErrnoException).code === "EEXIST")
          throw new Error("Datei existiert schon", { cause: e });
        throw e;
      }
    },
    remove: () => rmSync(root, { recursive: true, force: true }),
  };
}

/** Every file below the folder by relative path. */
export async function snapshot(
  folder: TeamFolder,
  rel = "",
): Promise<Map<string, string>> {
  const out = new Map<string, string>();
  for (const name of await folder.list(rel)) {
    const path = rel ? `${rel}/${name}` : name;
    const text = await folder.read(path).catch(() => null);
    if (text !== null) out.set(path, text);
    else for (const [k, v] of await snapshot(folder, path)) out.set(k, v);
  }
  return out;
}

/** A read-only folder of the given files, whose listings come in the order shuffle gives. */
export function memoryFolder(
  files: Map<string, string>,
  shuffle: <T>(xs: T[]) => T[] = (x) => x,
): TeamFolder {
  return {
    list: async (rel) => {
      const prefix = rel ? `${rel}/` : "";
      const names = new Set<string>();
      for (const k of files.keys())
        if (k.startsWith(prefix))
          names.add(k.slice(prefix.length).split("/")[0]);
      return shuffle([...names]);
    },
    read: async (rel) => files.get(rel) ?? null,
    create: async () => {
      throw new Error("read-only");
    },
  };
}

/** A small deterministic generator, so a failing order can be replayed. */
export function seeded(seed: number) {
  let s = seed >>> 0 || 1;
  const next = () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) / 0x100000000;
  };
  return <T>(xs: T[]) => {
    const a = [...xs];
    for (let i = a.length - 1; i > 0; i--) {
      const j = Math.floor(next() * (i + 1));
      [a[i], a[j]] = [a[j], a[i]];
    }
    return a;
  };
}

/**
 * A writable folder in memory that anyone with access may change at will: every text it ever held is
 * kept, so an older copy can be put back.
 */
export interface SharedFolder extends TeamFolder {
  files: Map<string, string>;
  /** Every text ever written, by path, oldest first. */
  history: [string, string][];
  put(rel: string, text: string): void;
  drop(rel: string): void;
}

export function sharedFolder(): SharedFolder {
  const files = new Map<string, string>();
  const history: [string, string][] = [];
  const isDir = (rel: string) => {
    const prefix = rel ? `${rel}/` : "";
    for (const k of files.keys()) if (k.startsWith(prefix)) return true;
    return false;
  };
  const put = (rel: string, text: string) => {
    files.set(rel, text);
    history.push([rel, text]);
  };
  return {
    files,
    history,
    put,
    drop: (rel) => void files.delete(rel),
    list: async (rel) => {
      if (files.has(rel)) throw new Error("Ungültiger Pfad");
      const prefix = rel ? `${rel}/` : "";
      const names = new Set<string>();
      for (const k of files.keys())
        if (k.startsWith(prefix))
          names.add(k.slice(prefix.length).split("/")[0]);
      return [...names].sort();
    },
    read: async (rel) => {
      if (!files.has(rel) && isDir(rel)) throw new Error("Ungültiger Pfad");
      return files.get(rel) ?? null;
    },
    create: async (rel, text) => {
      if (files.has(rel) || isDir(rel))
        throw new Error("Datei existiert schon");
      // A path below a file cannot be made.
      const parts = rel.split("/");
      for (let i = 1; i < parts.length; i++)
        if (files.has(parts.slice(0, i).join("/")))
          throw new Error("Ungültiger Pfad");
      put(rel, text);
    },
  };
}
