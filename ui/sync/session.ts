// This device's sync session: its configuration, secrets and target, and one cycle over them.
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
import { readConfig, SYNC_STORE_FILE, type SyncConfig } from "./config";
import { runCycle, type CycleResult, type SyncDocuments } from "./cycle";
import { driveClient, GoogleError, type GoogleAccount } from "./google";
import {
  deleteSecret,
  GOOGLE_TOKENS_ID,
  readSecret,
  SYNC_KEY_ID,
  writeSecret,
} from "./secrets";
import { SYNC_FILE, toSyncedState } from "./syncFile";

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

let config: SyncConfig = {};
// Tokens and key held for this run; the secret store keeps them between runs.
let account: GoogleAccount | null = null;

/** What the core's refusal of the sync file says, by its kind alone. */
const NATIVE_CODES: Record<string, string> = {
  // A folder, a FIFO or a link in the file's place, or a link leading out of the folder.
  out_of_scope: "notfile",
  too_large: "toolarge",
  // Not UTF-8 text: no sync file of this application.
  unreadable: "format",
};

export function codeOf(e: unknown): string {
  if (e instanceof ShellError) return NATIVE_CODES[e.kind] ?? "io";
  const text =
    e instanceof GoogleError ? e.code : e instanceof Error ? e.message : "";
  return KNOWN_CODES.includes(text) ? text : "io";
}

/** The configuration as this run holds it. */
export const currentConfig = (): Readonly<SyncConfig> => config;
export const configured = () => Boolean(config.dir || config.google);
export const accountLabel = () => config.google?.email ?? "Google";

// A sync.json that could not be read, or faulty with no copy kept: nothing is saved over it.
let held = false;

/** Saves the configuration; this device's name in the clock survives every new start. */
export async function saveConfig(next: SyncConfig) {
  if (held) throw new Error("storeFile");
  const { device, written } = config;
  config =
    device && !next.device
      ? { ...next, device, ...(written ? { written } : {}) }
      : next;
  await saveStoreFile(SYNC_STORE_FILE, config);
}

export async function storeAccount(next: GoogleAccount) {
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

export async function loadKey(): Promise<string | null> {
  if (syncKey) return syncKey;
  try {
    syncKey = await readSecret(SYNC_KEY_ID);
  } catch {
    syncKey = null;
  }
  return syncKey;
}

/** Keeps a new key; answers whether the secret store holds it beyond this run. */
export async function keepKey(key: string): Promise<boolean> {
  const kept = await writeSecret(SYNC_KEY_ID, key);
  syncKey = key;
  return kept;
}

/** The key as held now, without asking the secret store. */
export const heldKey = () => syncKey;

/** Another key: what was agreed with the old one is no base for this one. */
export async function forgetAgreement() {
  const { base: _b, lastText: _t, revision: _r, ...where } = config;
  await saveConfig(where).catch(() => {});
}

/**
 * Reads sync.json at start. Answers whether what was read was faulty, and
 * whether the file is held (unreadable, or faulty with no copy kept), so
 * that nothing is saved over it.
 */
export async function openConfig(): Promise<{
  faulty: boolean;
  held: boolean;
}> {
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
  return { faulty: read.faulty, held };
}

/** The document store as the cycle sees it. */
const DOCUMENTS: SyncDocuments = {
  read: () => toSyncedState(useDocStore.getState()),
  apply: (state) => useDocStore.getState().applySync(state),
  save: flushSaves,
};

/** One cycle against the configured target; keeps the agreement it ends with, and answers its time. */
export async function syncOnce(
  force: boolean,
): Promise<CycleResult & { at: number }> {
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
  const at = Date.now();
  if (result.changed) {
    const { base: _b, lastText: _t, last: _l, revision: _r, ...where } = config;
    await saveConfig({ ...where, ...result.agreement, last: at });
  }
  return { ...result, at };
}

export async function dropGoogle(revoke = true) {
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
