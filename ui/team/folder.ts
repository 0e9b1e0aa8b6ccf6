// One team folder as the protocol sees it: list, read and create by relative path, nothing else; and what
// this device accepted from it before, which replays and appends hold to.
import { backend } from "../platform/backend";

/** An author's last entry as this device accepted it: its number and the digest of its file's text. */
export interface Head {
  seq: number;
  digest: string;
}

/** What this device accepted at its last refresh; a folder that went back behind it is refused. */
export interface Accepted {
  heads: Record<string, Head>;
  /** Area id → the newest key generation this member held for it. */
  keyGens: Record<string, number>;
}

export interface TeamFolder {
  list(rel: string): Promise<string[]>;
  read(rel: string): Promise<string | null>;
  create(rel: string, text: string): Promise<void>;
  accepted?: Accepted;
  /** The entry texts this device kept, every author's, to put back what the folder loses. */
  kept?: string[];
  /** The team record's text as this device kept it. */
  record?: string;
  /** Keeps a text this device is about to write, before it goes into the folder. */
  keep?: (text: string) => Promise<void>;
  /** Drops a kept text that could not be written after all. */
  forget?: (text: string) => Promise<void>;
  /** The founder this device joined: a team record of anyone else is not this team's. */
  creator?: string;
}

export function nativeFolder(
  root: string,
  accepted?: Accepted,
  kept?: Pick<TeamFolder, "kept" | "record" | "keep" | "forget" | "creator">,
): TeamFolder {
  return {
    list: (rel) => backend.teamDirList(root, rel),
    read: (rel) => backend.teamFileRead(root, rel),
    create: async (rel, text) => {
      await backend.teamFileCreate(root, rel, text);
    },
    ...(accepted ? { accepted } : {}),
    ...kept,
  };
}

const own = <T>(r: Record<string, T> | undefined, key: string) =>
  r && Object.hasOwn(r, key) ? r[key] : undefined;

/** The entry of this author that this device accepted last, if any. */
export const acceptedHead = (f: TeamFolder, author: string) =>
  own(f.accepted?.heads, author);

/** The newest key generation of the area that this member held, 0 when none. */
export const acceptedGen = (f: TeamFolder, areaId: string) =>
  own(f.accepted?.keyGens, areaId) ?? 0;
