// The sync configuration as stored in sync.json, read from untrusted JSON.
import type { GoogleAccount } from "./google";
import type { SyncedState } from "./syncedState";
import { cleanSyncedState, readRevision, type SyncRevision } from "./syncFile";

export const SYNC_STORE_FILE = "sync.json";

export interface SyncConfig {
  dir?: string;
  google?: { email?: string };
  base?: SyncedState;
  /** The revision of the file that `base` was agreed on with. */
  revision?: SyncRevision;
  lastText?: string;
  last?: number;
  /** This device's name in the file's clock; kept when sync starts over. */
  device?: string;
  /** The highest count of this device's writes that a file may carry; kept with `device`. */
  written?: number;
}

const given = (v: unknown) => v !== undefined && v !== null;

/** The configuration as stored; `faulty` when a value given there had the wrong type. */
export function readConfig(raw: unknown): {
  config: SyncConfig;
  tokens: GoogleAccount | null;
  faulty: boolean;
} {
  let faulty = given(raw) && (typeof raw !== "object" || Array.isArray(raw));
  const fault = () => (faulty = true);
  const o =
    typeof raw === "object" && raw !== null && !Array.isArray(raw)
      ? (raw as Record<string, unknown>)
      : {};
  const text = (v: unknown) => {
    if (typeof v === "string" && v !== "") return v;
    if (given(v)) fault();
    return undefined;
  };
  const c: SyncConfig = {};
  let tokens: GoogleAccount | null = null;
  const dir = text(o.dir);
  if (dir !== undefined) c.dir = dir;
  else if (typeof o.google === "object" && o.google !== null) {
    const g = o.google as Record<string, unknown>;
    const email = typeof g.email === "string" ? g.email : undefined;
    if (email === undefined && given(g.email)) fault();
    c.google = email !== undefined ? { email } : {};
    // An older file kept the tokens here: they move to the secret store at the next save.
    if (typeof g.refresh === "string") {
      tokens = {
        refresh: g.refresh,
        access: typeof g.access === "string" ? g.access : "",
        exp: typeof g.exp === "number" ? g.exp : 0,
        ...c.google,
      };
    }
  } else if (given(o.google)) fault();
  // The agreement stands only whole: without its revision, or with part of it
  // gone, the next cycle could read what the file holds as deleted here.
  let agreement = true;
  const broken = () => {
    fault();
    agreement = false;
  };
  const base = given(o.base)
    ? cleanSyncedState(o.base, undefined, broken)
    : undefined;
  const revision = readRevision(o.revision);
  if (given(o.revision) && !revision) broken();
  const lastText = typeof o.lastText === "string" ? o.lastText : undefined;
  if (lastText === undefined && given(o.lastText)) broken();
  if (agreement && base) {
    c.base = base;
    if (revision) c.revision = revision;
    if (lastText !== undefined) c.lastText = lastText;
  }
  if (typeof o.last === "number" && Number.isFinite(o.last)) c.last = o.last;
  else if (given(o.last)) fault();
  const device = text(o.device);
  if (device !== undefined) c.device = device;
  if (Number.isSafeInteger(o.written) && (o.written as number) > 0)
    c.written = o.written as number;
  else if (given(o.written)) fault();
  return { config: c, tokens, faulty };
}
