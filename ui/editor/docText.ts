// The editor's text as one string, kept up to date change by change: the store takes the text with every
// key, and joining a long document's lines anew each time costs as much as the whole text.
import type { ChangeSet, Text } from "@codemirror/state";

/** The string `text` becomes under `changes`, made on the document whose string it is. */
export function applyToString(text: string, changes: ChangeSet): string {
  let out = "";
  let pos = 0;
  changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    out += text.slice(pos, fromA) + inserted.toString();
    pos = toA;
  });
  return out + text.slice(pos);
}

/** The string of the editor's latest document, made from the one before when it follows from that. */
export class DocString {
  private doc: Text | null = null;
  private text = "";

  of(doc: Text, from?: { doc: Text; changes: ChangeSet }): string {
    if (doc !== this.doc) {
      this.text =
        from && from.doc === this.doc
          ? applyToString(this.text, from.changes)
          : doc.toString();
      this.doc = doc;
    }
    return this.text;
  }
}
