const VERSION = /^v?(\d+)\.(\d+)\.(\d+)/;

/**
 * Positive when a is newer than b, 0 when equal, negative when older, NaN when either is not a version.
 * A pre-release or build suffix after the third number is ignored.
 */
export function compareVersions(a: string, b: string): number {
  const ma = VERSION.exec(a.trim());
  const mb = VERSION.exec(b.trim());
  if (!ma || !mb) return NaN;
  for (let i = 1; i <= 3; i++) {
    const d = Number(ma[i]) - Number(mb[i]);
    if (d !== 0) return d;
  }
  return 0;
}
