// Turning a selection into a `{{variable}}`, with the other places the same text stands.
import type { EditorView } from "@codemirror/view";
import { useDocStore } from "../documents/store";
import { backend } from "../platform/backend";
import { promptForName } from "../platform/pageDialogs";
import { translate } from "../platform/texts";
import { anchorsOf, anchorTab, touchesAnchor } from "./anchors";
import {
  cleanVariableName,
  selectionCutsVariable,
  suggestVariableName,
} from "./variables";

/** Where else the text stands: hits that do not overlap, the selection itself and anchored ones left out. */
export function otherOccurrences(
  doc: string,
  needle: string,
  selFrom: number,
  selTo: number,
  anchors: { from: number; to: number }[],
): number[] {
  const hits: number[] = [];
  if (needle === "") return hits;
  for (
    let at = doc.indexOf(needle);
    at !== -1;
    at = doc.indexOf(needle, at + needle.length)
  ) {
    const end = at + needle.length;
    if (at < selTo && end > selFrom) continue;
    if (anchors.some((a) => a.from < end && a.to > at)) continue;
    hits.push(at);
  }
  return hits;
}

export async function makeVariable(view: EditorView): Promise<void> {
  const start = view.state;
  const { from, to } = start.selection.main;
  const selected = start.sliceDoc(from, to);
  if (selected.trim() === "") return;
  if (touchesAnchor(start, from, to)) return;
  if (selectionCutsVariable(start.doc.toString(), from, to)) return;

  const typed = await promptForName(
    translate("var.name"),
    suggestVariableName(selected),
  );
  const name = cleanVariableName(typed ?? "");
  if (
    name === "" ||
    !view.dom.isConnected ||
    view.state.sliceDoc(from, to) !== selected
  )
    return;

  const doc = view.state.doc;
  const others = otherOccurrences(
    doc.toString(),
    selected,
    from,
    to,
    anchorsOf(view.state),
  );
  let all = false;
  if (others.length > 0) {
    all = await backend
      .ask(translate("var.replaceAll", { count: others.length }), {
        title: translate("var.replaceTitle"),
        kind: "info",
        okLabel: translate("var.replaceYes"),
        cancelLabel: translate("var.replaceNo"),
      })
      .catch(() => false);
    if (view.state.doc !== doc) return;
  }
  const insert = `{{${name}}}`;
  const places = [from, ...(all ? others : [])].sort((a, b) => a - b);
  view.dispatch({
    changes: places.map((at) => ({
      from: at,
      to: at + selected.length,
      insert,
    })),
    userEvent: "input.variable",
    scrollIntoView: true,
  });
  useDocStore.getState().setVar(view.state.facet(anchorTab), name, selected);
  view.focus();
}
