import { backend } from "../platform/backend";
import { toBase64Url } from "./syncFile";

export const SYNC_KEY_ID = "sync-key";
export const GOOGLE_TOKENS_ID = "sync-google";

/** 32 random bytes as base64url: full entropy, since the key enters HKDF without stretching. */
export function newSyncKey(): string {
  return toBase64Url(crypto.getRandomValues(new Uint8Array(32)));
}

const KEY_FORM = /^[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]$/;

/** The pasted key in its one accepted form, or null. */
export function parseSyncKey(text: string): string | null {
  const key = text.trim();
  return KEY_FORM.test(key) ? key : null;
}

// Where the secret store is missing, secrets live only for this run.
const session = new Map<string, string>();
let available: Promise<boolean> | null = null;

export function keychainAvailable(): Promise<boolean> {
  return (available ??= backend.keychainAvailable());
}

export async function readSecret(id: string): Promise<string | null> {
  if (session.has(id)) return session.get(id)!;
  if (!(await keychainAvailable())) return null;
  return backend.keychainGet(id);
}

/** Stores the secret; answers false when it is kept for this run only. */
export async function writeSecret(
  id: string,
  secret: string,
): Promise<boolean> {
  if (await keychainAvailable()) {
    try {
      await backend.keychainSet(id, secret);
      session.delete(id);
      return true;
    } catch (e) {
      // Kept for the run rather than lost; the store's text names no secret.
      console.warn("the secret store refused a secret:", e);
    }
  }
  session.set(id, secret);
  return false;
}

export async function deleteSecret(id: string): Promise<void> {
  session.delete(id);
  if (await keychainAvailable()) await backend.keychainDelete(id);
}
