// One raw ECDSA P-256 / SHA-256 signature check; imported keys are kept per public key.
const keys = new Map<string, Promise<CryptoKey>>();

function fromB64u(text: string): Uint8Array<ArrayBuffer> {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1)
    throw new Error("invalid");
  const raw = atob(
    text.replace(/-/g, "+").replace(/_/g, "/") +
      "=".repeat((4 - (text.length % 4)) % 4),
  );
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

export async function verifyRaw(
  sign: string,
  message: string,
  sig: string,
): Promise<boolean> {
  try {
    let key = keys.get(sign);
    if (!key) {
      key = crypto.subtle.importKey(
        "raw",
        fromB64u(sign),
        { name: "ECDSA", namedCurve: "P-256" },
        false,
        ["verify"],
      );
      key.catch(() => keys.delete(sign));
      if (keys.size > 1000) keys.clear();
      keys.set(sign, key);
    }
    const s = fromB64u(sig);
    if (s.length !== 64) return false;
    return await crypto.subtle.verify(
      { name: "ECDSA", hash: "SHA-256" },
      await key,
      s,
      new TextEncoder().encode(message),
    );
  } catch {
    return false;
  }
}
