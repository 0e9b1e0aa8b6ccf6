// Member identities, signed envelopes and the device's sealed private keys, all with Web Crypto.
const subtle = () => globalThis.crypto.subtle;
const enc = new TextEncoder();
const strict = new TextDecoder("utf-8", { fatal: true });

export function b64u(bytes: Uint8Array | ArrayBuffer): string {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let s = "";
  for (let i = 0; i < b.length; i += 0x8000)
    s += String.fromCharCode(...b.subarray(i, i + 0x8000));
  return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** Throws on anything that is not base64url. */
export function fromB64u(text: string): Uint8Array<ArrayBuffer> {
  if (typeof text !== "string" || !/^[A-Za-z0-9_-]*$/.test(text))
    throw new Error("invalid");
  const pad = text.length % 4;
  if (pad === 1) throw new Error("invalid");
  const raw = atob(
    text.replace(/-/g, "+").replace(/_/g, "/") + "=".repeat((4 - pad) % 4),
  );
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

export const utf8 = (text: string) => enc.encode(text);
/** Strict: a broken sequence throws. */
export const fromUtf8 = (bytes: ArrayBuffer | Uint8Array) =>
  strict.decode(bytes);

export async function sha256(text: string): Promise<string> {
  return b64u(await subtle().digest("SHA-256", utf8(text)));
}

export interface PublicIdentity {
  id: string;
  sign: string;
  box: string;
}

export interface FullIdentity extends PublicIdentity {
  signPriv: JsonWebKey;
  boxPriv: JsonWebKey;
}

export interface Envelope {
  author: string;
  payload: string;
  sig: string;
}

export interface PrivateMaterial {
  s: string;
  b: string;
}

const ECDSA = { name: "ECDSA", namedCurve: "P-256" } as const;
const ECDH = { name: "ECDH", namedCurve: "P-256" } as const;
const SIGN_ALG = { name: "ECDSA", hash: "SHA-256" } as const;

export const isMemberId = (id: unknown): id is string =>
  typeof id === "string" && /^[A-Za-z0-9_-]{22}$/.test(id);

export async function memberId(sign: string, box: string): Promise<string> {
  return (await sha256(`vl-team-member-v1|${sign}|${box}`)).slice(0, 22);
}

const validIdentities = new Map<string, Promise<boolean>>();

export function isValidIdentity(identity: unknown): Promise<boolean> {
  const i = identity as PublicIdentity;
  if (!i || typeof i !== "object") return Promise.resolve(false);
  const key = `${i.id}|${i.sign}|${i.box}`;
  let v = validIdentities.get(key);
  if (!v) {
    v = checkIdentity(i);
    if (validIdentities.size > 10_000) validIdentities.clear();
    validIdentities.set(key, v);
  }
  return v;
}

async function checkIdentity(identity: unknown): Promise<boolean> {
  try {
    const i = identity as PublicIdentity;
    if (!i || typeof i !== "object") return false;
    if (
      typeof i.id !== "string" ||
      typeof i.sign !== "string" ||
      typeof i.box !== "string"
    )
      return false;
    if (fromB64u(i.sign).length !== 65 || fromB64u(i.box).length !== 65)
      return false;
    return i.id === (await memberId(i.sign, i.box));
  } catch {
    return false;
  }
}

export const publicOf = (i: PublicIdentity): PublicIdentity => ({
  id: i.id,
  sign: i.sign,
  box: i.box,
});

export async function newIdentity(): Promise<FullIdentity> {
  const s = await subtle().generateKey(ECDSA, true, ["sign", "verify"]);
  const b = await subtle().generateKey(ECDH, true, ["deriveBits"]);
  const sign = b64u(await subtle().exportKey("raw", s.publicKey));
  const box = b64u(await subtle().exportKey("raw", b.publicKey));
  return {
    id: await memberId(sign, box),
    sign,
    box,
    signPriv: await subtle().exportKey("jwk", s.privateKey),
    boxPriv: await subtle().exportKey("jwk", b.privateKey),
  };
}

export const importBoxPublic = (box: string) =>
  subtle().importKey("raw", fromB64u(box), ECDH, false, []);
export const importBoxPrivate = (jwk: JsonWebKey) =>
  subtle().importKey("jwk", jwk, ECDH, false, ["deriveBits"]);

const signKeys = new WeakMap<JsonWebKey, Promise<CryptoKey>>();
const verifyKeys = new Map<string, Promise<CryptoKey>>();

function signKey(jwk: JsonWebKey): Promise<CryptoKey> {
  let k = signKeys.get(jwk);
  if (!k) {
    k = subtle().importKey("jwk", jwk, ECDSA, false, ["sign"]);
    signKeys.set(jwk, k);
  }
  return k;
}

function verifyKey(sign: string): Promise<CryptoKey> {
  let k = verifyKeys.get(sign);
  if (!k) {
    k = subtle().importKey("raw", fromB64u(sign), ECDSA, false, ["verify"]);
    k.catch(() => verifyKeys.delete(sign));
    verifyKeys.set(sign, k);
  }
  return k;
}

export async function signEnvelope(
  me: FullIdentity,
  record: unknown,
): Promise<Envelope> {
  const payload = JSON.stringify(record);
  const sig = await subtle().sign(
    SIGN_ALG,
    await signKey(me.signPriv),
    utf8(`${me.id}|${payload}`),
  );
  return { author: me.id, payload, sig: b64u(sig) };
}

export async function verifyEnvelope(
  env: unknown,
  identity: PublicIdentity,
): Promise<boolean> {
  try {
    const e = env as Envelope;
    if (
      !e ||
      typeof e.author !== "string" ||
      typeof e.payload !== "string" ||
      typeof e.sig !== "string"
    )
      return false;
    if (e.author !== identity.id || !(await isValidIdentity(identity)))
      return false;
    const sig = fromB64u(e.sig);
    if (sig.length !== 64) return false;
    return await subtle().verify(
      SIGN_ALG,
      await verifyKey(identity.sign),
      sig,
      utf8(`${e.author}|${e.payload}`),
    );
  } catch {
    return false;
  }
}

/** The envelope and its parsed payload, or null for anything malformed. */
export function parseEnvelope(
  text: string,
): { env: Envelope; payload: unknown } | null {
  try {
    const env = JSON.parse(text) as Envelope;
    if (!env || typeof env !== "object" || Array.isArray(env)) return null;
    if (
      typeof env.author !== "string" ||
      typeof env.payload !== "string" ||
      typeof env.sig !== "string"
    )
      return null;
    return { env, payload: JSON.parse(env.payload) };
  } catch {
    return null;
  }
}

export const privateMaterial = (me: FullIdentity): PrivateMaterial => ({
  s: me.signPriv.d as string,
  b: me.boxPriv.d as string,
});

function privateJwk(pub: string, d: string, ops: KeyUsage[]): JsonWebKey {
  const raw = fromB64u(pub);
  if (raw.length !== 65 || raw[0] !== 4) throw new Error("invalid");
  return {
    kty: "EC",
    crv: "P-256",
    x: b64u(raw.subarray(1, 33)),
    y: b64u(raw.subarray(33, 65)),
    d,
    ext: true,
    key_ops: ops,
  };
}

/** Rebuilds the full identity and proves both pairs belong together; fails with "invalid". */
export async function restoreIdentity(
  pub: PublicIdentity,
  material: unknown,
): Promise<FullIdentity> {
  const m = material as PrivateMaterial;
  if (!m || typeof m.s !== "string" || typeof m.b !== "string")
    throw new Error("invalid");
  try {
    if (!(await isValidIdentity(pub))) throw new Error("invalid");
    const me: FullIdentity = {
      ...publicOf(pub),
      signPriv: privateJwk(pub.sign, m.s, ["sign"]),
      boxPriv: privateJwk(pub.box, m.b, ["deriveBits"]),
    };
    if (!(await verifyEnvelope(await signEnvelope(me, { probe: 1 }), pub)))
      throw new Error("invalid");
    // Imported lazily to keep the key module free of identity storage.
    const { newAreaKey, wrapKey, unwrapKey } = await import("./keys");
    const probe = newAreaKey("probe", 1);
    const back = await unwrapKey(await wrapKey(probe, pub), me);
    if (!back || back.key !== probe.key) throw new Error("invalid");
    return me;
  } catch {
    throw new Error("invalid");
  }
}

export interface PasswordRecord {
  kind: "password";
  v: 1;
  iter: number;
  salt: string;
  iv: string;
  data: string;
}

export const MIN_PASSWORD = 12;
export const PBKDF2_WRITE = 600_000;

async function passwordKey(
  password: string,
  salt: Uint8Array<ArrayBuffer>,
  iter: number,
) {
  const base = await subtle().importKey(
    "raw",
    utf8(password.normalize("NFKC")),
    "PBKDF2",
    false,
    ["deriveKey"],
  );
  return subtle().deriveKey(
    { name: "PBKDF2", hash: "SHA-256", salt, iterations: iter },
    base,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt", "decrypt"],
  );
}

/** Counted in code points, as a user counts characters. */
export const passwordLength = (p: string) => [...p].length;

export async function sealWithPassword(
  pub: PublicIdentity,
  material: PrivateMaterial,
  password: string,
  iter = PBKDF2_WRITE,
): Promise<PasswordRecord> {
  if (passwordLength(password) < MIN_PASSWORD) throw new Error("short");
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const key = await passwordKey(password, salt, iter);
  const data = await subtle().encrypt(
    {
      name: "AES-GCM",
      iv,
      additionalData: utf8(`vl-team-protect-v1|${pub.id}`),
    },
    key,
    utf8(JSON.stringify(material)),
  );
  return {
    kind: "password",
    v: 1,
    iter,
    salt: b64u(salt),
    iv: b64u(iv),
    data: b64u(data),
  };
}

export function acceptablePasswordRecord(r: unknown): r is PasswordRecord {
  const p = r as PasswordRecord;
  return (
    !!p &&
    p.v === 1 &&
    Number.isInteger(p.iter) &&
    p.iter >= 100_000 &&
    p.iter <= 5_000_000 &&
    typeof p.salt === "string" &&
    typeof p.iv === "string" &&
    typeof p.data === "string"
  );
}

export async function openWithPassword(
  pub: PublicIdentity,
  record: unknown,
  password: string,
): Promise<FullIdentity | null> {
  // The count is checked before any derivation: a planted record could otherwise stall the page.
  if (!acceptablePasswordRecord(record)) return null;
  try {
    const key = await passwordKey(password, fromB64u(record.salt), record.iter);
    const plain = await subtle().decrypt(
      {
        name: "AES-GCM",
        iv: fromB64u(record.iv),
        additionalData: utf8(`vl-team-protect-v1|${pub.id}`),
      },
      key,
      fromB64u(record.data),
    );
    return await restoreIdentity(pub, JSON.parse(fromUtf8(plain)));
  } catch {
    return null;
  }
}

/** ABCD·EFGH·IJKL·MNOP */
export const fingerprint = (id: string) =>
  (id.slice(0, 16).match(/.{1,4}/g) ?? []).join("·");
