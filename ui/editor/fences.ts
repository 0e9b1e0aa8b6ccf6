// Where the code fences stand, kept up to date edit by edit: the toolbar asks with every key whether
// the cursor is inside a code block, and counting the fences above it anew would read the whole text.
import {
  StateField,
  type ChangeSet,
  type EditorState,
  type Text,
} from "@codemirror/state";
import { isFenceLine } from "./markdownFormat";

/** The starts of the lines that open or close a fence, in order; only their lines are read. */
function scan(doc: Text, from: number, to: number, out: number[]): void {
  for (let n = doc.lineAt(from).number, last = doc.lineAt(to).number; n <= last; n++) {
    const line = doc.line(n);
    if (isFenceLine(line.text)) out.push(line.from);
  }
}

/** The fence lines after the changes: the old ones moved, those on the changed lines read again. */
export function mapFences(
  fences: readonly number[],
  changes: ChangeSet,
  doc: Text,
): number[] {
  // The changed lines of the new text, joined where they touch.
  const touched: [number, number][] = [];
  changes.iterChangedRanges((_fa, _ta, fromB, toB) => {
    const from = doc.lineAt(fromB).from;
    const to = doc.lineAt(toB).to;
    const last = touched[touched.length - 1];
    if (last && from <= last[1] + 1) last[1] = Math.max(last[1], to);
    else touched.push([from, to]);
  });
  const out: number[] = [];
  let i = 0;
  const moved = fences.map((p) => changes.mapPos(p, 1));
  for (const [from, to] of touched) {
    for (; i < moved.length && moved[i] < from; i++)
      if (out.length === 0 || out[out.length - 1] < moved[i]) out.push(moved[i]);
    for (; i < moved.length && moved[i] <= to; i++);
    scan(doc, from, to, out);
  }
  for (; i < moved.length; i++)
    if (out.length === 0 || out[out.length - 1] < moved[i]) out.push(moved[i]);
  return out;
}

export const fenceLines = StateField.define<readonly number[]>({
  create: (state) => {
    const out: number[] = [];
    scan(state.doc, 0, state.doc.length, out);
    return out;
  },
  update: (fences, tr) =>
    tr.docChanged ? mapFences(fences, tr.changes, tr.newDoc) : fences,
});

/** Whether the fences on the lines before the one starting at `lineStart` leave a code block open. */
export function fenceOpenBefore(
  state: EditorState,
  lineStart: number,
): boolean {
  const fences = state.field(fenceLines, false);
  if (!fences) {
    // An editor without the field: count them the long way.
    const found: number[] = [];
    if (lineStart > 0) scan(state.doc, 0, lineStart - 1, found);
    return found.length % 2 === 1;
  }
  let lo = 0;
  let hi = fences.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (fences[mid] < lineStart) lo = mid + 1;
    else hi = mid;
  }
  return lo % 2 === 1;
}
