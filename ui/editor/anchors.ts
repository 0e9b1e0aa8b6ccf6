// The anchor list inside the editor: locked references and image anchors, how they move with edits,
// which edits they refuse, and the operations on them. Undo and redo carry the anchor changes too.
import { invertedEffects } from "@codemirror/commands";
import {
  Annotation,
  EditorState,
  Facet,
  StateEffect,
  StateField,
  type ChangeDesc,
  type Extension,
  type Text,
  type Transaction,
} from "@codemirror/state";
import { ViewPlugin, type EditorView, type ViewUpdate } from "@codemirror/view";
import type { Anchor, AnchorRef } from "../documents/model";
import { newId } from "../documents/model";
import { useDocStore } from "../documents/store";
import { backend } from "../platform/backend";
import { translate } from "../platform/texts";
import { resolveSource } from "./sources";

export const FLASH_MS = 3500;

export interface AnchorState {
  anchors: Anchor[];
  refresh: number;
  hovered: string | null;
  flashed: string | null;
}

const mapRange = (
  r: { from: number; to: number },
  changes: ChangeDesc,
): { from: number; to: number } => ({
  from: changes.mapPos(r.from, 1),
  to: changes.mapPos(r.to, -1),
});

export const addAnchor = StateEffect.define<Anchor>({
  map: (a, changes) => ({ ...a, ...mapRange(a, changes) }),
});
export const moveAnchor = StateEffect.define<{
  id: string;
  from: number;
  to: number;
}>({ map: (m, changes) => ({ ...m, ...mapRange(m, changes) }) });
export const removeAnchor = StateEffect.define<string>();
export const setAnchorRef = StateEffect.define<{
  id: string;
  ref: AnchorRef | undefined;
}>();
/** The whole list anew, with the text the store replaced the editor's with. */
export const resetAnchors = StateEffect.define<Anchor[]>();
export const refreshAnchors = StateEffect.define<null>();
export const hoverAnchor = StateEffect.define<string | null>();
export const flashAnchor = StateEffect.define<string | null>();

/** The tab this editor shows. */
export const anchorTab = Facet.define<string, string>({
  combine: (values) => values[0] ?? "",
});

const isBlank = (doc: Text, from: number, to: number) =>
  from >= to || doc.sliceString(from, to).trim() === "";

/** The stored anchors made to fit the text: cut to its end and to their base, blank ones dropped. */
export function repairAnchors(anchors: readonly Anchor[], doc: Text): Anchor[] {
  const out: Anchor[] = [];
  for (const stored of anchors) {
    const { from } = stored;
    let { to } = stored;
    if (!Number.isFinite(from) || !Number.isFinite(to) || from < 0) continue;
    to = Math.min(to, doc.length);
    const base = stored.ref?.base;
    if (
      base !== undefined &&
      to - from > base.length &&
      doc.sliceString(from, from + base.length) === base
    )
      to = from + base.length;
    if (isBlank(doc, from, to)) continue;
    out.push(
      from === stored.from && to === stored.to
        ? stored
        : { ...stored, from, to },
    );
  }
  return out;
}

// Built field by field: one object shape for all anchors keeps typing fast with many of them.
const withRange = (a: Anchor, from: number, to: number): Anchor =>
  a.ref ? { id: a.id, from, to, ref: a.ref } : { id: a.id, from, to };

/**
 * Moves anchors with a change: text inserted at either edge stays outside, and a
 * replacement that begins at an anchor's start begins the anchor anew.
 */
function mapAnchorList(anchors: Anchor[], changes: ChangeDesc): Anchor[] {
  const starts: [number, number][] = [];
  let first = Infinity;
  let last = -1;
  changes.iterChangedRanges((fromA, toA, fromB) => {
    if (toA > fromA) starts.push([fromA, fromB]);
    first = Math.min(first, fromA);
    last = Math.max(last, toA);
  });
  const shift = changes.newLength - changes.length;
  let moved = false;
  const next = anchors.map((a) => {
    // Most anchors lie wholly before or after what changed.
    if (a.to < first) return a;
    let from: number;
    let to: number;
    if (a.from > last) {
      if (shift === 0) return a;
      from = a.from + shift;
      to = a.to + shift;
    } else {
      from = changes.mapPos(a.from, 1);
      for (const [fromA, fromB] of starts) if (fromA === a.from) from = fromB;
      to = Math.max(from, changes.mapPos(a.to, -1));
      if (from === a.from && to === a.to) return a;
    }
    moved = true;
    return withRange(a, from, to);
  });
  return moved ? next : anchors;
}

/** The ids of anchors at or inside a changed range, in the new text. */
function touchedByChanges(
  anchors: Anchor[],
  changes: ChangeDesc,
  into: Set<string>,
): void {
  const ranges: [number, number][] = [];
  changes.iterChangedRanges((_fa, _ta, fromB, toB) =>
    ranges.push([fromB, toB]),
  );
  for (const a of anchors)
    if (ranges.some(([fromB, toB]) => fromB <= a.to && toB >= a.from))
      into.add(a.id);
}

function applyEffects(
  anchors: Anchor[],
  tr: Transaction,
  touched: Set<string>,
): Anchor[] {
  let list = anchors;
  for (const e of tr.effects) {
    if (e.is(addAnchor)) {
      list = [...list.filter((a) => a.id !== e.value.id), e.value];
      touched.add(e.value.id);
    } else if (e.is(removeAnchor)) {
      list = list.filter((a) => a.id !== e.value);
    } else if (e.is(moveAnchor)) {
      const { id, from, to } = e.value;
      list = list.map((a) => (a.id === id ? { ...a, from, to } : a));
      touched.add(id);
    } else if (e.is(setAnchorRef)) {
      const { id, ref } = e.value;
      list = list.map((a) => {
        if (a.id !== id) return a;
        const { ref: _old, ...rest } = a;
        return ref ? { ...rest, ref } : rest;
      });
    }
  }
  return list;
}

export const anchorField = StateField.define<AnchorState>({
  create: () => ({ anchors: [], refresh: 0, hovered: null, flashed: null }),
  update(value, tr) {
    let anchors = value.anchors;
    let { refresh, hovered, flashed } = value;
    const touched = new Set<string>();
    if (tr.docChanged) {
      anchors = mapAnchorList(anchors, tr.changes);
      touchedByChanges(anchors, tr.changes, touched);
    }
    for (const e of tr.effects) {
      if (e.is(resetAnchors)) anchors = repairAnchors(e.value, tr.newDoc);
      else if (e.is(refreshAnchors)) refresh++;
      else if (e.is(hoverAnchor)) hovered = e.value;
      else if (e.is(flashAnchor)) flashed = e.value;
    }
    anchors = applyEffects(anchors, tr, touched);
    if (touched.size > 0) {
      const kept = anchors.filter(
        (a) => !touched.has(a.id) || !isBlank(tr.newDoc, a.from, a.to),
      );
      if (kept.length !== anchors.length) anchors = kept;
    }
    if (hovered !== null && !anchors.some((a) => a.id === hovered))
      hovered = null;
    if (flashed !== null && !anchors.some((a) => a.id === flashed))
      flashed = null;
    if (
      anchors === value.anchors &&
      refresh === value.refresh &&
      hovered === value.hovered &&
      flashed === value.flashed
    )
      return value;
    return { anchors, refresh, hovered, flashed };
  },
});

export function anchorsOf(state: EditorState): Anchor[] {
  return state.field(anchorField, false)?.anchors ?? [];
}

/** Whether the anchors are the same ones, in the same order and with the same links, only moved. */
export function onlyMoved(
  before: readonly Anchor[],
  after: readonly Anchor[],
): boolean {
  return (
    before.length === after.length &&
    before.every((a, i) => a.id === after[i].id && a.ref === after[i].ref)
  );
}

/** Whether any anchor starts before the range's end and ends after its start. */
export function touchesAnchor(
  state: EditorState,
  from: number,
  to: number,
): boolean {
  return anchorsOf(state).some((a) => a.from < to && a.to > from);
}

/** The locked reference that holds the whole range, if any. */
export function referenceAround(
  state: EditorState,
  from: number,
  to: number,
): Anchor | undefined {
  return anchorsOf(state).find(
    (a) =>
      a.ref &&
      a.from <= from &&
      to <= a.to &&
      (from !== to || (a.from < from && from < a.to)),
  );
}

// ---- undo and redo ----

/** The anchor changes a transaction made, as effects that take them back. */
function invertAnchors(tr: Transaction): readonly StateEffect<unknown>[] {
  const before = tr.startState.field(anchorField, false)?.anchors;
  const after = tr.state.field(anchorField, false)?.anchors;
  if (!before || !after || before === after) return [];
  const explicit = tr.effects.some(
    (e) =>
      e.is(addAnchor) ||
      e.is(removeAnchor) ||
      e.is(moveAnchor) ||
      e.is(setAnchorRef),
  );
  if (!explicit && before.length === after.length) return [];
  const now = new Map(after.map((a) => [a.id, a]));
  const was = new Set(before.map((a) => a.id));
  const out: StateEffect<unknown>[] = [];
  for (const a of after) if (!was.has(a.id)) out.push(removeAnchor.of(a.id));
  for (const a of before) {
    const later = now.get(a.id);
    if (!later) {
      out.push(addAnchor.of(a));
      continue;
    }
    const mapped = mapRange(a, tr.changes);
    if (mapped.from !== later.from || mapped.to !== later.to)
      out.push(moveAnchor.of({ id: a.id, from: a.from, to: a.to }));
    if (later.ref !== a.ref)
      out.push(setAnchorRef.of({ id: a.id, ref: a.ref }));
  }
  return out;
}

// ---- the guard ----

function standsOnWholeLines(doc: Text, from: number, to: number): boolean {
  const startOk = from === 0 || doc.sliceString(from - 1, from) === "\n";
  const endOk =
    to === doc.length ||
    doc.sliceString(to, to + 1) === "\n" ||
    doc.sliceString(to - 1, to) === "\n";
  return startOk && endOk;
}

/** Marks the reference's own commands, the only changes that may rewrite its text. */
export const referenceCommand = Annotation.define<true>();

/** Changes that restore or rewrite references as a whole: undo and redo, the reference's own
 *  commands, and the store replacing the whole text together with its anchors. */
const rewritesReferences = (tr: Transaction) =>
  tr.isUserEvent("undo") ||
  tr.isUserEvent("redo") ||
  tr.annotation(referenceCommand) === true ||
  tr.effects.some((e) => e.is(resetAnchors));

/** The reference an edit would change in part, or null when it may go ahead. Every command's
 *  edit is checked, not only the user's typing: none may change a locked reference's text. */
export function refusedBy(tr: Transaction): Anchor | null {
  if (!tr.docChanged || rewritesReferences(tr)) return null;
  const refs = anchorsOf(tr.startState).filter((a) => a.ref);
  if (refs.length === 0) return null;
  const doc = tr.startState.doc;
  const changes: [number, number][] = [];
  tr.changes.iterChanges((fromA, toA, _fb, _tb, inserted) => {
    if (toA > fromA || inserted.length > 0) changes.push([fromA, toA]);
  });
  for (const a of refs) {
    for (const [fromA, toA] of changes) {
      if (fromA === toA) {
        if (fromA > a.from && fromA < a.to) return a;
      } else if (fromA < a.to && toA > a.from) {
        const outside =
          doc.sliceString(a.from, Math.max(a.from, fromA)) +
          doc.sliceString(Math.min(a.to, toA), a.to);
        if (outside.trim() !== "") return a;
      }
    }
  }
  const newDoc = tr.newDoc;
  for (const a of refs) {
    // Only a change at its edges can take a reference off its own lines.
    if (!changes.some(([fromA, toA]) => fromA <= a.to + 1 && toA >= a.from - 1))
      continue;
    if (!standsOnWholeLines(doc, a.from, a.to)) continue;
    const m = mapRange(a, tr.changes);
    if (isBlank(newDoc, m.from, m.to)) continue;
    if (!standsOnWholeLines(newDoc, m.from, m.to)) return a;
  }
  return null;
}

export const guardReferences = EditorState.transactionFilter.of((tr) => {
  const hit = refusedBy(tr);
  if (!hit) return tr;
  return { effects: [hoverAnchor.of(hit.id), flashAnchor.of(hit.id)] };
});

const flashTimer = ViewPlugin.fromClass(
  class {
    timer: ReturnType<typeof setTimeout> | undefined;
    constructor(readonly view: EditorView) {}
    update(u: ViewUpdate) {
      const set = u.transactions.some((tr) =>
        tr.effects.some((e) => e.is(flashAnchor) && e.value !== null),
      );
      if (!set || u.state.field(anchorField).flashed === null) return;
      clearTimeout(this.timer);
      this.timer = setTimeout(() => {
        if (this.view.dom.isConnected)
          this.view.dispatch({ effects: flashAnchor.of(null) });
      }, FLASH_MS);
    }
    destroy() {
      clearTimeout(this.timer);
    }
  },
);

/** The anchor list and its guard, built from the tab's stored anchors. */
export function anchorCore(
  tabId: string,
  stored: readonly Anchor[],
): Extension {
  return [
    anchorTab.of(tabId),
    anchorField.init((state) => ({
      anchors: repairAnchors(stored, state.doc),
      refresh: 0,
      hovered: null,
      flashed: null,
    })),
    guardReferences,
    invertedEffects.of(invertAnchors),
    flashTimer,
  ];
}

// ---- operations ----

export type NewRef = Omit<AnchorRef, "base">;

/** The reference a caret stands strictly inside, if any. */
function enclosingReference(state: EditorState, pos: number): Anchor | undefined {
  return anchorsOf(state).find((a) => a.ref && pos > a.from && pos < a.to);
}

/**
 * Inserts the text at the main selection, on lines of its own, as a new locked reference. A caret
 * inside a reference inserts after that reference; a selection that cuts into one is refused by
 * the guard with that reference's notice.
 */
export function insertReference(
  view: EditorView,
  ref: NewRef,
  text: string,
): void {
  if (text === "") return;
  const { state } = view;
  let { from, to } = state.selection.main;
  const around = from === to ? enclosingReference(state, from) : undefined;
  if (around) from = to = around.to;
  const before =
    from > 0 && state.sliceDoc(from - 1, from) !== "\n" ? "\n" : "";
  const after =
    text.endsWith("\n") || state.sliceDoc(to, to + 1) === "\n" ? "" : "\n";
  const start = from + before.length;
  const end = start + text.length;
  view.dispatch({
    changes: { from, to, insert: before + text + after },
    effects: addAnchor.of({
      id: newId(),
      from: start,
      to: end,
      ref: { ...ref, base: text },
    }),
    selection: { anchor: text.endsWith("\n") ? end : end + 1 },
    scrollIntoView: true,
  });
}

/** Turns existing text into a locked reference on lines of its own; false when an anchor is in the way. */
export function linkRange(
  view: EditorView,
  from: number,
  to: number,
  ref: NewRef,
): boolean {
  const { state } = view;
  if (to <= from) return false;
  if (anchorsOf(state).some((a) => a.from < to && a.to > from)) return false;
  const text = state.sliceDoc(from, to);
  const lead = from > 0 && state.sliceDoc(from - 1, from) !== "\n" ? "\n" : "";
  const next = state.sliceDoc(to, to + 1);
  const trail =
    next !== "" && next !== "\n" && !text.endsWith("\n") ? "\n" : "";
  const start = from + lead.length;
  view.dispatch({
    changes: [
      ...(lead ? [{ from, insert: lead }] : []),
      ...(trail ? [{ from: to, insert: trail }] : []),
    ],
    effects: addAnchor.of({
      id: newId(),
      from: start,
      to: start + text.length,
      ref: { ...ref, base: text },
    }),
  });
  return true;
}

const findAnchor = (view: EditorView, id: string) =>
  anchorsOf(view.state).find((a) => a.id === id);

/** Replaces the reference's text by its source's, asking first when it was changed here. */
export async function updateReference(
  view: EditorView,
  id: string,
): Promise<void> {
  const anchor = findAnchor(view, id);
  const ref = anchor?.ref;
  if (!anchor || !ref) return;
  const src = resolveSource(ref);
  if (!src) return;
  if (view.state.sliceDoc(anchor.from, anchor.to) !== ref.base) {
    const yes = await backend
      .ask(translate("anc.dirtyAsk"), {
        title: translate("anc.update"),
        kind: "warning",
      })
      .catch(() => false);
    if (!yes) return;
  }
  const now = findAnchor(view, id);
  if (!now?.ref || !view.dom.isConnected) return;
  const { ignored: _gone, ...kept } = now.ref;
  view.dispatch({
    changes: { from: now.from, to: now.to, insert: src.text },
    annotations: referenceCommand.of(true),
    effects: [
      moveAnchor.of({ id, from: now.from, to: now.from + src.text.length }),
      setAnchorRef.of({
        id,
        ref: { ...kept, title: src.title, rev: src.rev, base: src.text },
      }),
    ],
  });
}

/** The reference shows as current until its source's revision changes again. */
export function ignoreReference(view: EditorView, id: string): void {
  const ref = findAnchor(view, id)?.ref;
  const src = ref && resolveSource(ref);
  if (!ref || !src) return;
  view.dispatch({
    effects: setAnchorRef.of({ id, ref: { ...ref, ignored: src.rev } }),
  });
}

export function hasPicture(view: EditorView, id: string): boolean {
  const tabId = view.state.facet(anchorTab);
  return useDocStore.getState().images[tabId]?.[id] !== undefined;
}

/** The text stays plain; an anchor with a picture keeps the picture and loses only its link. */
export function unlinkAnchor(view: EditorView, id: string): void {
  if (!findAnchor(view, id)) return;
  view.dispatch({
    effects: hasPicture(view, id)
      ? setAnchorRef.of({ id, ref: undefined })
      : removeAnchor.of(id),
  });
}

export function removeAnchorWithText(view: EditorView, id: string): void {
  const a = findAnchor(view, id);
  if (!a) return;
  view.dispatch({
    changes: { from: a.from, to: a.to },
    annotations: referenceCommand.of(true),
    effects: removeAnchor.of(id),
  });
}

/** Drops the anchor and its picture; the text stays. */
export function dropAnchor(view: EditorView, id: string): void {
  if (findAnchor(view, id)) view.dispatch({ effects: removeAnchor.of(id) });
}
