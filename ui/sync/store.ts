import { create } from "zustand";
import { STATE_FILE, useDocStore } from "../documents/store";
import {
  flushSaves,
  heldNothingAtLoad,
  readStoreFile,
  saveStoreFile,
} from "../documents/persistence";
import { backend } from "../platform/backend";
import { ShellError } from "../platform/ipc";
import { translate } from "../platform/texts";
import {
  driveClient,
  GoogleError,
  signInWithGoogle,
  type GoogleAccount,
} from "./google";
import { REPLACEABLE, runCycle, type SyncDocuments } from "./cycle";
import {
  deleteSecret,
  GOOGLE_TOKENS_ID,
  newSyncKey,
  parseSyncKey,
  readSecret,
  SYNC_KEY_ID,
  writeSecret,
} from "./secrets";
import type { SyncedState } from "./syncedState";
import {
  cleanSyncedState,
  readRevision,
  SYNC_FILE,
  syncFingerprint,
  toSyncedState,
  type SyncRevision,
} from "./syncFile";

export const SYNC_STORE_FILE = "sync.json";
export const CHANGE_DELAY_MS = 5_000;
export const INTERVAL_MS = 60_000;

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

const KNOWN_CODES = [
  "format",
  "newer",
  "key",
  "corrupt",
  "auth",
  "denied",
  "timeout",
  "state",
  "config",
  "nokey",
  "stale",
  "unsaved",
  "storeFile",
];
export { REPLACEABLE };

export interface SyncState {
  loaded: boolean;
  dir: string | null;
  account: string | null;
  last: number | null;
  busy: boolean;
  error: string | null;
  errorCode: string | null;
  lastConflicts: number;
  /** The last cycle merged two heads of the file's history. */
  forked: boolean;
  /** Whether a sync key is set up, and whether only for this run. */
  hasKey: boolean;
  /** The secret store has been asked for the key. */
  keyChecked: boolean;
  keySessionOnly: boolean;
  fingerprint: string | null;
  init: () => Promise<void>;
  checkKey: () => Promise<void>;
  chooseFolder: () => Promise<void>;
  connectGoogle: () => Promise<void>;
  stop: () => Promise<void>;
  syncNow: (options?: { force?: boolean }) => Promise<void>;
  forceReplace: () => Promise<void>;
  createKey: () => Promise<string>;
  useKey: (text: string) => Promise<boolean>;
  revealKey: () => Promise<string | null>;
}

let config: SyncConfig = {};
let running = false;
// Tokens and key held for this run; the secret store keeps them between runs.
let account: GoogleAccount | null = null;
let changeTimer: ReturnType<typeof setTimeout> | undefined;

/** What the core's refusal of the sync file says, by its kind alone. */
const NATIVE_CODES: Record<string, string> = {
  // A folder, a FIFO or a link in the file's place, or a link leading out of the folder.
  out_of_scope: "notfile",
  too_large: "toolarge",
  // Not UTF-8 text: no sync file of this application.
  unreadable: "format",
};

function codeOf(e: unknown): string {
  if (e instanceof ShellError) return NATIVE_CODES[e.kind] ?? "io";
  const text =
    e instanceof GoogleError ? e.code : e instanceof Error ? e.message : "";
  return KNOWN_CODES.includes(text) ? text : "io";
}

const given = (v: unknown) => v !== undefined && v !== null;

/** The configuration as stored; `faulty` when a value given there had the wrong type. */
function readConfig(raw: unknown): {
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

// A sync.json that could not be read, or faulty with no copy kept: nothing is saved over it.
let held = false;

/** Saves the configuration; this device's name in the clock survives every new start. */
async function saveConfig(next: SyncConfig) {
  if (held) throw new Error("storeFile");
  const { device, written } = config;
  config =
    device && !next.device
      ? { ...next, device, ...(written ? { written } : {}) }
      : next;
  await saveStoreFile(SYNC_STORE_FILE, config);
}

async function storeAccount(next: GoogleAccount) {
  account = next;
  const { email: _email, ...tokens } = next;
  await writeSecret(GOOGLE_TOKENS_ID, JSON.stringify(tokens));
}

async function loadAccount(): Promise<GoogleAccount | null> {
  if (account) return account;
  const text = await readSecret(GOOGLE_TOKENS_ID);
  if (!text) return null;
  try {
    const t = JSON.parse(text) as Partial<GoogleAccount>;
    if (typeof t.refresh !== "string") return null;
    account = {
      refresh: t.refresh,
      access: typeof t.access === "string" ? t.access : "",
      exp: typeof t.exp === "number" ? t.exp : 0,
      ...(config.google?.email ? { email: config.google.email } : {}),
    };
    return account;
  } catch {
    return null;
  }
}

let syncKey: string | null = null;

async function loadKey(): Promise<string | null> {
  if (syncKey) return syncKey;
  try {
    syncKey = await readSecret(SYNC_KEY_ID);
  } catch {
    syncKey = null;
  }
  return syncKey;
}

const accountLabel = () => config.google?.email ?? "Google";

/** The document store as the cycle sees it. */
const DOCUMENTS: SyncDocuments = {
  read: () => toSyncedState(useDocStore.getState()),
  apply: (state) => useDocStore.getState().applySync(state),
  save: flushSaves,
};

export const useSyncStore = create<SyncState>()((set, get) => {
  const setKey = async (key: string) => {
    const kept = await writeSecret(SYNC_KEY_ID, key);
    syncKey = key;
    set({
      hasKey: true,
      keySessionOnly: !kept,
      fingerprint: await syncFingerprint(key),
    });
  };

  return {
    loaded: false,
    dir: null,
    account: null,
    last: null,
    busy: false,
    error: null,
    errorCode: null,
    lastConflicts: 0,
    forked: false,
    hasKey: false,
    keyChecked: false,
    keySessionOnly: false,
    fingerprint: null,

    init: async () => {
      const { value: read, writable } = await readStoreFile(
        SYNC_STORE_FILE,
        (raw) => {
          const r = readConfig(raw);
          return { value: r, faulty: r.faulty };
        },
      );
      config = read.config;
      held = !writable;
      // Documents that started from nothing hold nothing of what the base agreed on: it would
      // read all of it as deleted here.
      if (config.base && heldNothingAtLoad(STATE_FILE)) {
        const { base: _b, lastText: _t, revision: _r, ...where } = config;
        config = where;
      }
      if (read.tokens && !held) {
        await storeAccount(read.tokens).catch(() => {});
        await saveConfig(config).catch(() => {});
      }
      set({
        loaded: true,
        dir: config.dir ?? null,
        account: config.google ? accountLabel() : null,
        last: config.last ?? null,
        ...(held
          ? {
              error: translate("sync.err.storeFile"),
              errorCode: "storeFile",
            }
          : {}),
      });
      // The secret store is asked only where sync is set up or its tab is open.
      if (config.dir || config.google) await get().checkKey();
      // What was taken over of a faulty file is written back at once, beside its copy.
      if (read.faulty && !held) await saveConfig(config).catch(() => {});
      if (config.dir || config.google) void get().syncNow();
    },

    checkKey: async () => {
      await loadKey();
      // A key set up meanwhile in the tab counts, not the empty answer read before it.
      const key = syncKey;
      const fingerprint = key ? await syncFingerprint(key) : null;
      if (syncKey === key)
        set({ hasKey: key !== null, fingerprint, keyChecked: true });
    },

    chooseFolder: async () => {
      const picked = await backend
        .open({
          directory: true,
          multiple: false,
          title: translate("sync.pickTitle"),
        })
        .catch(() => null);
      if (typeof picked !== "string") return;
      if (config.google) await dropGoogle();
      try {
        await saveConfig({ dir: picked });
      } catch (e) {
        const code = codeOf(e);
        set({ error: translate(`sync.err.${code}`), errorCode: code });
        return;
      }
      set({
        dir: picked,
        account: null,
        last: null,
        error: null,
        errorCode: null,
        lastConflicts: 0,
        forked: false,
      });
      void get().syncNow();
    },

    connectGoogle: async () => {
      set({ busy: true, error: null, errorCode: null });
      try {
        const signed = await signInWithGoogle();
        if (config.google) await dropGoogle(false);
        await storeAccount(signed);
        await saveConfig({
          google: signed.email ? { email: signed.email } : {},
        });
        set({
          dir: null,
          account: accountLabel(),
          last: null,
          lastConflicts: 0,
          forked: false,
          busy: false,
        });
      } catch (e) {
        const code = codeOf(e);
        set({
          busy: false,
          error: translate(`sync.err.${code}`),
          errorCode: code,
        });
        return;
      }
      void get().syncNow();
    },

    stop: async () => {
      clearTimeout(changeTimer);
      if (config.google) await dropGoogle();
      await saveConfig({}).catch(() => {});
      set({
        dir: null,
        account: null,
        last: null,
        error: null,
        errorCode: null,
        lastConflicts: 0,
        forked: false,
      });
    },

    syncNow: async (options) => {
      const force = options?.force === true;
      if ((!config.dir && !config.google) || running) return;
      // Until the starter choice is made nothing of the documents is saved, and an agreement on
      // them would be ahead of what a restart reads back.
      if (useDocStore.getState().starter) return;
      running = true;
      set({ busy: true });
      try {
        const key = await loadKey();
        if (!key) throw new Error("nokey");
        const target = await makeTarget();
        const { base, revision, lastText } = config;
        const device = config.device ?? crypto.randomUUID();
        config = { ...config, device };
        const result = await runCycle({
          key,
          target,
          documents: DOCUMENTS,
          agreement: { base, revision, lastText },
          device,
          written: config.written,
          reserve: (writer) => saveConfig({ ...config, ...writer }),
          force,
          label: translate("sync.conflictLabel"),
        });
        const now = Date.now();
        if (!result.changed) {
          set({ last: now, error: null, errorCode: null });
          return;
        }
        const {
          base: _b,
          lastText: _t,
          last: _l,
          revision: _r,
          ...where
        } = config;
        await saveConfig({ ...where, ...result.agreement, last: now });
        set({
          last: now,
          error: null,
          errorCode: null,
          lastConflicts: result.conflicts,
          forked: result.forked,
        });
      } catch (e) {
        const code = codeOf(e);
        set({ error: translate(`sync.err.${code}`), errorCode: code });
      } finally {
        running = false;
        set({ busy: false });
      }
    },

    forceReplace: async () => {
      const ok = await backend
        .ask(translate("sync.forceAsk"), {
          title: translate("sync.forceTitle"),
          kind: "warning",
          okLabel: translate("sync.forceOk"),
          cancelLabel: translate("common.cancel"),
        })
        .catch(() => false);
      if (ok) await get().syncNow({ force: true });
    },

    createKey: async () => {
      const key = newSyncKey();
      await setKey(key);
      return key;
    },

    useKey: async (text) => {
      const key = parseSyncKey(text);
      if (!key) return false;
      await setKey(key);
      // Another key: what was agreed with the old one is no base for this one.
      const { base: _b, lastText: _t, revision: _r, ...where } = config;
      await saveConfig(where).catch(() => {});
      if (config.dir || config.google) void get().syncNow();
      return true;
    },

    revealKey: () => loadKey(),
  };
});

async function dropGoogle(revoke = true) {
  const held = await loadAccount().catch(() => null);
  if (held && revoke) {
    void driveClient(held, async () => {}, SYNC_FILE).revoke();
  }
  account = null;
  await deleteSecret(GOOGLE_TOKENS_ID).catch(() => {});
}

async function makeTarget(): Promise<{
  read: () => Promise<string | null>;
  write: (t: string) => Promise<void>;
}> {
  if (config.dir) {
    const path = `${config.dir.replace(/[/\\]+$/, "")}/${SYNC_FILE}`;
    return {
      read: async () =>
        (await backend.exists(path)) ? backend.readTextFile(path) : null,
      write: (text) => backend.writeTextFile(path, text),
    };
  }
  const held = await loadAccount();
  if (!held) throw new GoogleError("auth");
  return driveClient(held, storeAccount, SYNC_FILE);
}

let started = false;

/** Starts cloud sync once per page: at start, after changes, every minute and on focus. */
export function startSync(): void {
  if (started) return;
  started = true;
  const sync = useSyncStore.getState();
  void sync.init();
  useDocStore.subscribe((s, prev) => {
    if (!s.ready || (!config.dir && !config.google)) return;
    if (
      s.tabs === prev.tabs &&
      s.library === prev.library &&
      s.libFolders === prev.libFolders &&
      s.nodes === prev.nodes &&
      s.images === prev.images
    ) {
      return;
    }
    clearTimeout(changeTimer);
    changeTimer = setTimeout(
      () => void useSyncStore.getState().syncNow(),
      CHANGE_DELAY_MS,
    );
  });
  setInterval(() => void useSyncStore.getState().syncNow(), INTERVAL_MS);
  window.addEventListener(
    "focus",
    () => void useSyncStore.getState().syncNow(),
  );
}
