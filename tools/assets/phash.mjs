// Hash-and-displace perfect hash over the asset keys. The native look-up (src/shell/asset_hash.h)
// computes the same function; a mismatch shows up as keys that are not found.

export function keyHash(seed, bytes) {
  let h = (0x811c9dc5 ^ Math.imul(seed, 0x9e3779b9)) >>> 0;
  for (const b of bytes) {
    h = Math.imul((h ^ b) >>> 0, 0x01000193) >>> 0;
  }
  h = (h ^ (h >>> 15)) >>> 0;
  h = Math.imul(h, 0x2c1b3c6d) >>> 0;
  h = (h ^ (h >>> 12)) >>> 0;
  h = Math.imul(h, 0x297a2d39) >>> 0;
  h = (h ^ (h >>> 15)) >>> 0;
  return h;
}

/** Returns { buckets, displacements, slots } where slots[i] is the index of the key placed in slot i. */
export function buildPerfectHash(keys) {
  const n = keys.length;
  const encoded = keys.map((k) => Buffer.from(k, "utf8"));
  const bucketCount = Math.max(1, Math.ceil(n / 2));
  const buckets = Array.from({ length: bucketCount }, () => []);
  encoded.forEach((bytes, i) => buckets[keyHash(0, bytes) % bucketCount].push(i));

  const displacements = new Array(bucketCount).fill(0);
  const slots = new Array(n).fill(-1);
  const order = [...buckets.keys()].sort((a, b) => buckets[b].length - buckets[a].length);
  for (const b of order) {
    const members = buckets[b];
    if (members.length === 0) continue;
    for (let d = 1; ; d++) {
      if (d > 1_000_000) throw new Error("perfect hash: no displacement found");
      const taken = members.map((i) => keyHash(d, encoded[i]) % n);
      if (new Set(taken).size !== taken.length || taken.some((s) => slots[s] !== -1)) continue;
      taken.forEach((s, j) => (slots[s] = members[j]));
      displacements[b] = d;
      break;
    }
  }
  return { bucketCount, displacements, slots };
}
