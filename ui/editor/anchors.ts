import type { ChangeDesc } from "@codemirror/state";
import type { Anchor } from "../documents/model";

/**
 * Carries anchors through an edit: text typed at either edge stays outside,
 * and an anchor whose text is gone entirely is dropped.
 */
export function mapAnchors(anchors: Anchor[], changes: ChangeDesc): Anchor[] {
  let moved = false;
  const next: Anchor[] = [];
  for (const anchor of anchors) {
    const from = changes.mapPos(anchor.from, 1);
    const to = changes.mapPos(anchor.to, -1);
    if (from >= to) {
      moved = true;
      continue;
    }
    if (from !== anchor.from || to !== anchor.to) moved = true;
    next.push(
      from === anchor.from && to === anchor.to
        ? anchor
        : { ...anchor, from, to },
    );
  }
  return moved ? next : anchors;
}
