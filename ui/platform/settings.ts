// Every setting the page keeps in local storage: its key, exactly as stored, is named here and
// nowhere else, and reading and writing go through one guarded place. The module that owns a
// setting declares its parse and format once with `defineSetting`; this module imports no feature.

/** The stored keys; changing one loses what users have stored under it. */
export const SETTING_KEYS = {
  theme: "vl.theme",
  lang: "vl.lang",
  editor: "vl.editor",
  ai: "vl.ai",
  quick: "vl.quick",
  speech: "vl.speech",
  settingsTab: "vl.settingsTab",
  sideOpen: "vl.sideOpen",
  panelOpen: "vl.panelOpen",
  sideMode: "vl.sideMode",
  autoUpdate: "vl.autoUpdate",
  autoUpdateLast: "vl.autoUpdate.last",
  starter: "vl.starter",
  dialogFolders: "vl.dialogFolders",
} as const;

export type SettingName = keyof typeof SETTING_KEYS;

/** Where a store file lives for a run without the store plugin: this prefix and its name. */
export const STORE_FILE_PREFIX = "vellicor.";

export interface SettingSpec<T> {
  /** The value for what is stored, `null` when nothing is; every malformed text yields a sound value. */
  parse(stored: string | null): T;
  /** The text stored for a value. */
  format(value: T): string;
  /** The value when storage cannot be read at all; `parse(null)` unless given. */
  unreadable?: () => T;
}

export interface Setting<T> {
  readonly name: SettingName;
  readonly key: string;
  read(): T;
  /** Stores the value; storage that is full or refused keeps it for this page only. */
  write(value: T): void;
}

const defined = new Map<SettingName, Setting<unknown>>();

/** Declares a setting once; a second declaration of the same name is a programming fault. */
export function defineSetting<T>(name: SettingName, spec: SettingSpec<T>): Setting<T> {
  if (defined.has(name)) throw new Error(`setting ${name} is declared twice`);
  const key = SETTING_KEYS[name];
  const setting: Setting<T> = {
    name,
    key,
    read() {
      let stored: string | null;
      try {
        stored = localStorage.getItem(key);
      } catch {
        return spec.unreadable ? spec.unreadable() : spec.parse(null);
      }
      return spec.parse(stored);
    },
    write(value) {
      try {
        localStorage.setItem(key, spec.format(value));
      } catch {
        // Full or refused storage: the value then holds for this page only.
      }
    },
  };
  defined.set(name, setting);
  return setting;
}

/** The settings declared so far, by name. */
export function declaredSettings(): ReadonlyMap<SettingName, Setting<unknown>> {
  return defined;
}

/** The stored text as JSON, or undefined when nothing is stored or it is not JSON. */
export function parseJson(stored: string | null): unknown {
  if (stored === null) return undefined;
  try {
    return JSON.parse(stored);
  } catch {
    return undefined;
  }
}

/** An object read from JSON, or null for anything else (arrays included). */
export function jsonRecord(stored: string | null): Record<string, unknown> | null {
  const raw = parseJson(stored);
  return typeof raw === "object" && raw !== null && !Array.isArray(raw)
    ? (raw as Record<string, unknown>)
    : null;
}

/** One of the allowed texts, else the fallback. */
export function oneOfText<T extends string>(allowed: readonly T[], fallback: T) {
  return (stored: string | null): T =>
    (allowed as readonly (string | null)[]).includes(stored) ? (stored as T) : fallback;
}
