// Area keys: items sealed to an area and a generation, keys wrapped to one reader's box key.
import {
  b64u,
  fromB64u,
  fromUtf8,
  importBoxPrivate,
  importBoxPublic,
  utf8,
} from "./crypto";
import type { FullIdentity, PublicIdentity } from "./crypto";

const subtle = () => globalThis.crypto.subtle;

export interface AreaKey {
  areaId: string;
  gen: number;
  key: string;
}

export interface SealedBox {
  gen: number;
  iv: string;
  data: string;
}

export interface WrappedKey {
  to: string;
  areaId: string;
  gen: number;
  epk: string;
  iv: string;
  data: string;
}

export function newAreaKey(areaId: string, gen: number): AreaKey {
  return { areaId, gen, key: b64u(crypto.getRandomValues(new Uint8Array(32))) };
}

const aesKey = (raw: string, uses: KeyUsage[]) =>
  subtle().importKey("raw", fromB64u(raw), "AES-GCM", false, uses);

const areaAad = (areaId: string, gen: number) =>
  utf8(`vl-team-area-v1|${areaId}|${gen}`);

export async function sealItem(k: AreaKey, text: string): Promise<SealedBox> {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const data = await subtle().encrypt(
    { name: "AES-GCM", iv, additionalData: areaAad(k.areaId, k.gen) },
    await aesKey(k.key, ["encrypt"]),
    utf8(text),
  );
  return { gen: k.gen, iv: b64u(iv), data: b64u(data) };
}

/** The text, or null when the box belongs to another generation, was changed or is not UTF-8. */
export async function openItem(
  k: AreaKey,
  sealed: unknown,
): Promise<string | null> {
  try {
    const s = sealed as SealedBox;
    if (
      !s ||
      s.gen !== k.gen ||
      typeof s.iv !== "string" ||
      typeof s.data !== "string"
    )
      return null;
    const plain = await subtle().decrypt(
      {
        name: "AES-GCM",
        iv: fromB64u(s.iv),
        additionalData: areaAad(k.areaId, k.gen),
      },
      await aesKey(k.key, ["decrypt"]),
      fromB64u(s.data),
    );
    return fromUtf8(plain);
  } catch {
    return null;
  }
}

const wrapInfo = (to: string, areaId: string, gen: number) =>
  utf8(`vl-team-wrap-v1|${to}|${areaId}|${gen}`);

async function wrappingKey(
  priv: CryptoKey,
  pub: CryptoKey,
  info: Uint8Array<ArrayBuffer>,
  uses: KeyUsage[],
) {
  const secret = await subtle().deriveBits(
    { name: "ECDH", public: pub },
    priv,
    256,
  );
  const hk = await subtle().importKey("raw", secret, "HKDF", false, [
    "deriveKey",
  ]);
  return subtle().deriveKey(
    { name: "HKDF", hash: "SHA-256", salt: new Uint8Array(0), info },
    hk,
    { name: "AES-GCM", length: 256 },
    false,
    uses,
  );
}

export async function wrapKey(
  k: AreaKey,
  reader: PublicIdentity,
): Promise<WrappedKey> {
  const eph = await subtle().generateKey(
    { name: "ECDH", namedCurve: "P-256" },
    true,
    ["deriveBits"],
  );
  const info = wrapInfo(reader.id, k.areaId, k.gen);
  const wk = await wrappingKey(
    eph.privateKey,
    await importBoxPublic(reader.box),
    info,
    ["encrypt"],
  );
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const data = await subtle().encrypt(
    { name: "AES-GCM", iv, additionalData: info },
    wk,
    fromB64u(k.key),
  );
  return {
    to: reader.id,
    areaId: k.areaId,
    gen: k.gen,
    epk: b64u(await subtle().exportKey("raw", eph.publicKey)),
    iv: b64u(iv),
    data: b64u(data),
  };
}

export async function unwrapKey(
  w: unknown,
  me: FullIdentity,
): Promise<AreaKey | null> {
  try {
    const x = w as WrappedKey;
    if (
      !x ||
      x.to !== me.id ||
      typeof x.areaId !== "string" ||
      !Number.isInteger(x.gen)
    )
      return null;
    const info = wrapInfo(x.to, x.areaId, x.gen);
    const wk = await wrappingKey(
      await importBoxPrivate(me.boxPriv),
      await importBoxPublic(x.epk),
      info,
      ["decrypt"],
    );
    const raw = new Uint8Array(
      await subtle().decrypt(
        { name: "AES-GCM", iv: fromB64u(x.iv), additionalData: info },
        wk,
        fromB64u(x.data),
      ),
    );
    if (raw.length !== 32) return null;
    return { areaId: x.areaId, gen: x.gen, key: b64u(raw) };
  } catch {
    return null;
  }
}

export const latestKey = (
  ring: AreaKey[],
  areaId: string,
): AreaKey | undefined =>
  ring.reduce<AreaKey | undefined>(
    (best, k) =>
      k.areaId === areaId && (!best || k.gen > best.gen) ? k : best,
    undefined,
  );

/**
 * Concurrent rotations can leave two keys of one generation: every key of the box's generation is tried.
 */
export async function openWithRing(
  ring: AreaKey[],
  areaId: string,
  sealed: unknown,
): Promise<string | null> {
  for (const k of ring) {
    if (k.areaId !== areaId) continue;
    const text = await openItem(k, sealed);
    if (text !== null) return text;
  }
  return null;
}
