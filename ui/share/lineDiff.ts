// Line differences between two texts, shared by every view that shows a change.

export type DiffRow =
  | { kind: "same" | "del" | "add"; text: string }
  | { kind: "gap"; hidden: number };

const LCS_LIMIT = 4_000_000;

export function lineDiff(oldText: string, newText: string): DiffRow[] {
  const a = oldText.split("\n");
  const b = newText.split("\n");
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let end = 0;
  while (end < a.length - start && end < b.length - start && a[a.length - 1 - end] === b[b.length - 1 - end]) end++;

  const rows: DiffRow[] = a.slice(0, start).map((text) => ({ kind: "same", text }));
  const oldMid = a.slice(start, a.length - end);
  const newMid = b.slice(start, b.length - end);
  const m = oldMid.length;
  const n = newMid.length;
  if (m * n > LCS_LIMIT) {
    for (const text of oldMid) rows.push({ kind: "del", text });
    for (const text of newMid) rows.push({ kind: "add", text });
  } else {
    // Longest-common-subsequence lengths of the suffixes, one row of n + 1 cells per old line.
    const w = n + 1;
    const t = new Uint32Array((m + 1) * w);
    for (let i = m - 1; i >= 0; i--) {
      for (let j = n - 1; j >= 0; j--) {
        t[i * w + j] = oldMid[i] === newMid[j] ? t[(i + 1) * w + j + 1] + 1 : Math.max(t[(i + 1) * w + j], t[i * w + j + 1]);
      }
    }
    let i = 0;
    let j = 0;
    while (i < m && j < n) {
      if (oldMid[i] === newMid[j]) {
        rows.push({ kind: "same", text: oldMid[i] });
        i++;
        j++;
      } else if (t[(i + 1) * w + j] >= t[i * w + j + 1]) {
        rows.push({ kind: "del", text: oldMid[i++] });
      } else {
        rows.push({ kind: "add", text: newMid[j++] });
      }
    }
    while (i < m) rows.push({ kind: "del", text: oldMid[i++] });
    while (j < n) rows.push({ kind: "add", text: newMid[j++] });
  }
  for (const text of a.slice(a.length - end)) rows.push({ kind: "same", text });
  return rows;
}

export function hasChanges(rows: DiffRow[]): boolean {
  return rows.some((r) => r.kind === "add" || r.kind === "del");
}

/** Unchanged runs further than `width` rows from any change become one gap row. */
export function collapseUnchanged(rows: DiffRow[], width = 2): DiffRow[] {
  const keep = rows.map(() => false);
  rows.forEach((r, i) => {
    if (r.kind === "same" || r.kind === "gap") return;
    for (let k = Math.max(0, i - width); k <= Math.min(rows.length - 1, i + width); k++) keep[k] = true;
  });
  const out: DiffRow[] = [];
  let hidden = 0;
  rows.forEach((r, i) => {
    if (keep[i]) {
      if (hidden) out.push({ kind: "gap", hidden });
      hidden = 0;
      out.push(r);
    } else {
      hidden++;
    }
  });
  if (hidden) out.push({ kind: "gap", hidden });
  return out;
}

/** The rows a diff view shows: trailing empty unchanged lines dropped while more than one row remains. */
export function diffViewRows(before: string, after: string): DiffRow[] | null {
  const rows = lineDiff(before, after);
  while (rows.length > 1) {
    const last = rows[rows.length - 1];
    if (last.kind === "same" && last.text === "") rows.pop();
    else break;
  }
  return hasChanges(rows) ? collapseUnchanged(rows) : null;
}
