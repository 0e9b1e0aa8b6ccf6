import { create } from "zustand";
import { useDocStore } from "../documents/store";
import { backend } from "../platform/backend";
import { translate } from "../platform/texts";
import { REPLACEABLE } from "./cycle";
import { signInWithGoogle } from "./google";
import { newSyncKey, parseSyncKey } from "./secrets";
import {
  accountLabel,
  codeOf,
  configured,
  currentConfig,
  dropGoogle,
  forgetAgreement,
  heldKey,
  keepKey,
  loadKey,
  openConfig,
  saveConfig,
  storeAccount,
  syncOnce,
} from "./session";
import { syncFingerprint } from "./syncFile";

export { SYNC_STORE_FILE, type SyncConfig } from "./config";
export { REPLACEABLE };
export const CHANGE_DELAY_MS = 5_000;
export const INTERVAL_MS = 60_000;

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

let running = false;
let changeTimer: ReturnType<typeof setTimeout> | undefined;

type Set = (part: Partial<SyncState>) => void;
type Get = () => SyncState;

/** The screen's answer to a failure. */
const failed = (e: unknown): Partial<SyncState> => {
  const code = codeOf(e);
  return { error: translate(`sync.err.${code}`), errorCode: code };
};

/** What the screen shows after sync starts over with another folder or account. */
const STARTED_OVER: Partial<SyncState> = {
  last: null,
  error: null,
  errorCode: null,
  lastConflicts: 0,
  forked: false,
};

const INITIAL = {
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
} satisfies Partial<SyncState>;

function startActions(set: Set, get: Get) {
  return {
    init: async () => {
      const { faulty, held } = await openConfig();
      const config = currentConfig();
      set({
        loaded: true,
        dir: config.dir ?? null,
        account: config.google ? accountLabel() : null,
        last: config.last ?? null,
        ...(held
          ? { error: translate("sync.err.storeFile"), errorCode: "storeFile" }
          : {}),
      });
      // The secret store is asked only where sync is set up or its tab is open.
      if (configured()) await get().checkKey();
      // What was taken over of a faulty file is written back at once, beside its copy.
      if (faulty && !held) await saveConfig(currentConfig()).catch(() => {});
      if (configured()) void get().syncNow();
    },

    syncNow: async (options?: { force?: boolean }) => {
      if (!configured() || running) return;
      // Until the starter choice is made nothing of the documents is saved, and an agreement on
      // them would be ahead of what a restart reads back.
      if (useDocStore.getState().starter) return;
      running = true;
      set({ busy: true });
      try {
        const result = await syncOnce(options?.force === true);
        set({
          last: result.at,
          error: null,
          errorCode: null,
          ...(result.changed
            ? { lastConflicts: result.conflicts, forked: result.forked }
            : {}),
        });
      } catch (e) {
        set(failed(e));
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
  };
}

function targetActions(set: Set, get: Get) {
  return {
    chooseFolder: async () => {
      const picked = await backend
        .open({
          directory: true,
          multiple: false,
          title: translate("sync.pickTitle"),
        })
        .catch(() => null);
      if (typeof picked !== "string") return;
      if (currentConfig().google) await dropGoogle();
      try {
        await saveConfig({ dir: picked });
      } catch (e) {
        set(failed(e));
        return;
      }
      set({ ...STARTED_OVER, dir: picked, account: null });
      void get().syncNow();
    },

    connectGoogle: async () => {
      set({ busy: true, error: null, errorCode: null });
      try {
        const signed = await signInWithGoogle();
        if (currentConfig().google) await dropGoogle(false);
        await storeAccount(signed);
        await saveConfig({
          google: signed.email ? { email: signed.email } : {},
        });
        const { error: _e, errorCode: _c, ...over } = STARTED_OVER;
        set({ ...over, dir: null, account: accountLabel(), busy: false });
      } catch (e) {
        set({ busy: false, ...failed(e) });
        return;
      }
      void get().syncNow();
    },

    stop: async () => {
      clearTimeout(changeTimer);
      if (currentConfig().google) await dropGoogle();
      await saveConfig({}).catch(() => {});
      set({ ...STARTED_OVER, dir: null, account: null });
    },
  };
}

function keyActions(set: Set, get: Get) {
  const setKey = async (key: string) => {
    const kept = await keepKey(key);
    set({
      hasKey: true,
      keySessionOnly: !kept,
      fingerprint: await syncFingerprint(key),
    });
  };
  return {
    checkKey: async () => {
      await loadKey();
      // A key set up meanwhile in the tab counts, not the empty answer read before it.
      const key = heldKey();
      const fingerprint = key ? await syncFingerprint(key) : null;
      if (heldKey() === key)
        set({ hasKey: key !== null, fingerprint, keyChecked: true });
    },

    createKey: async () => {
      const key = newSyncKey();
      await setKey(key);
      return key;
    },

    useKey: async (text: string) => {
      const key = parseSyncKey(text);
      if (!key) return false;
      await setKey(key);
      await forgetAgreement();
      if (configured()) void get().syncNow();
      return true;
    },

    revealKey: () => loadKey(),
  };
}

export const useSyncStore = create<SyncState>()((set, get) => ({
  ...INITIAL,
  ...startActions(set, get),
  ...targetActions(set, get),
  ...keyActions(set, get),
}));

let started = false;

/** Starts cloud sync once per page: at start, after changes, every minute and on focus. */
export function startSync(): void {
  if (started) return;
  started = true;
  const sync = useSyncStore.getState();
  void sync.init();
  useDocStore.subscribe((s, prev) => {
    if (!s.ready || !configured()) return;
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
