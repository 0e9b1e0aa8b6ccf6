// One team folder as the protocol sees it: list, read and create by relative path, nothing else.
import { backend } from "../shell/backend";

export interface TeamFolder {
  list(rel: string): Promise<string[]>;
  read(rel: string): Promise<string | null>;
  create(rel: string, text: string): Promise<void>;
}

export function nativeFolder(root: string): TeamFolder {
  return {
    list: (rel) => backend.teamDirList(root, rel),
    read: (rel) => backend.teamFileRead(root, rel),
    create: async (rel, text) => {
      await backend.teamFileCreate(root, rel, text);
    },
  };
}
