// The shell's key-value store plugin: one JSON object per file in the data folder.
import { invoke, invokeJson } from "./ipc";

export type StoreEntries = Record<string, unknown>;

const call = <T>(cmd: string, args: Record<string, unknown>) =>
  invoke<T>(`plugin:store|${cmd}`, args);

export const storeFiles = {
  /** The file's entries; {} when it does not exist yet. */
  load: async (path: string): Promise<StoreEntries> => {
    const entries = await call<unknown>("load", { path });
    if (typeof entries !== "object" || entries === null) {
      throw new Error(`${path}: the store answered no object`);
    }
    return entries as StoreEntries;
  },
  get: (path: string, key: string) => call<unknown>("get", { path, key }),
  set: async (path: string, key: string, value: unknown) => {
    await call("set", { path, key, value });
  },
  delete: (path: string, key: string) => call<boolean>("delete", { path, key }),
  has: (path: string, key: string) => call<boolean>("has", { path, key }),
  keys: (path: string) => call<string[]>("keys", { path }),
  clear: async (path: string) => {
    await call("clear", { path });
  },
  reload: async (path: string) => {
    await call("reload", { path });
  },
  /**
   * Copies the file's bytes as they were read to a new name beside it that
   * no earlier copy holds, and answers that name.
   */
  copyAside: (path: string) => call<string>("copy_aside", { path }),
  /**
   * Sets a key to the value a ready JSON text holds and writes the file, as set then save do; `argsText`
   * is the text of {path, key, text, part, parts}: a big text comes in parts, and the last one saves. A
   * text that is no JSON changes nothing.
   */
  saveText: (argsText: string) => invokeJson("plugin:store|save_text", argsText),
  /** Writes the file atomically. */
  save: async (path: string) => {
    await call("save", { path });
  },
};
