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
import { canonicalJson, mergeSyncState, sharedState } from "./merge";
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
  descends,
  encryptSyncFile,
  nextClock,
  openSyncFile,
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
/** The failures after which the file may be replaced with this device's state. */
export const REPLACEABLE = ["key", "corrupt", "format", "stale"];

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
  return { config: c, tokens, faulty };
}

// A sync.json that could not be read, or faulty with no copy kept: nothing is saved over it.
let held = false;

/** Saves the configuration; this device's name in the clock survives every new start. */
async function saveConfig(next: SyncConfig) {
  if (held) throw new Error("storeFile");
  const { device } = config;
  config = device && !next.device ? { ...next, device } : next;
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

function localDocs() {
  return toSyncedState(useDocStore.getState());
}

const sameTitleContentKind = (
  a: SyncedState["library"][number],
  b: SyncedState["library"][number],
) => a.title === b.title && a.content === b.content && a.kind === b.kind;

const EMPTY: SyncedState = { library: [], folders: [], nodes: [], docs: [] };

/**
 * Whether the file and the agreed state are two heads that do not descend
 * from each other. A file behind the agreed state, or one without a
 * revision, is refused: merged, the base would read everything made since
 * as deleted over there.
 */
function forkOf(
  remote: SyncRevision | null,
  agreed: SyncRevision | undefined,
): boolean {
  // An agreement from before revisions is taken as before.
  if (!agreed) return false;
  if (!remote) throw new Error("stale");
  if (descends(remote, agreed)) return false;
  if (descends(agreed, remote)) throw new Error("stale");
  return true;
}

/**
 * The cycle's merge. Two heads merge on what both provably hold: an item
 * only one of them holds was never seen by the other, so it is no deletion.
 */
function mergeWith(
  local: SyncedState,
  remote: SyncedState | null,
  forked: boolean,
) {
  let mine = local;
  if (remote && !config.base) {
    mine = {
      ...local,
      library: local.library.filter(
        (item) => !remote.library.some((r) => sameTitleContentKind(item, r)),
      ),
    };
  }
  const base = !remote
    ? (config.base ?? mine)
    : forked && config.base
      ? sharedState(config.base, remote)
      : (config.base ?? EMPTY);
  return mergeSyncState(
    base,
    mine,
    remote ?? mine,
    () => crypto.randomUUID(),
    translate("sync.conflictLabel"),
  );
}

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
        const text = force ? null : await target.read();
        if (
          text !== null &&
          text === config.lastText &&
          config.base &&
          canonicalJson(localDocs()) === canonicalJson(config.base)
        ) {
          set({ last: Date.now(), error: null, errorCode: null });
          return;
        }
        const plain = text !== null ? await openSyncFile(key, text) : null;
        const remote =
          plain !== null ? cleanSyncedState(plain, config.base) : null;
        const remoteRevision =
          plain !== null && typeof plain === "object"
            ? readRevision((plain as Record<string, unknown>).revision)
            : null;
        const forked =
          remote !== null && config.base !== undefined
            ? forkOf(remoteRevision, config.revision)
            : false;
        // Taken only now: what was typed while the file was read and opened is part of it.
        const local = localDocs();
        const { state: merged, conflicts } = mergeWith(
          local,
          remote,
          forked,
        );
        const mergedText = canonicalJson(merged);
        if (mergedText !== canonicalJson(local))
          useDocStore.getState().applySync(merged);
        let lastText = text ?? undefined;
        let revision = remoteRevision ?? undefined;
        // A file without a revision gets one, so the next cycle can tell.
        if (
          !remote ||
          !remoteRevision ||
          mergedText !== canonicalJson(remote)
        ) {
          const device = config.device ?? crypto.randomUUID();
          config = { ...config, device };
          // Only what this device took in counts: a clock past a file it refused would
          // read that file's work as deleted on the device that wrote it.
          revision = {
            id: crypto.randomUUID(),
            clock: nextClock(device, config.revision, remoteRevision),
          };
          lastText = await encryptSyncFile(key, merged, revision);
          await target.write(lastText);
        }
        // The agreed base is never ahead of the saved documents: a restart would read
        // what they still lack as deleted here.
        if (!(await flushSaves())) throw new Error("unsaved");
        const now = Date.now();
        const {
          base: _b,
          lastText: _t,
          last: _l,
          revision: _r,
          ...where
        } = config;
        await saveConfig({
          ...where,
          base: merged,
          ...(revision ? { revision } : {}),
          lastText,
          last: now,
        });
        set({
          last: now,
          error: null,
          errorCode: null,
          lastConflicts: conflicts,
          forked,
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
