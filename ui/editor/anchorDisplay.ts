// How the editor shows anchors: line and mark classes, the frame of the active anchor, the badge of a
// changed or missing reference, the tools bar of a hovered anchor and the picture of an image anchor.
// Texts from stored documents go into the page as text only; pictures only as data:image/ URLs.
import {
  StateField,
  type EditorState,
  type Range,
  type StateEffectType,
  type Transaction,
} from "@codemirror/state";
import {
  Decoration,
  EditorView,
  WidgetType,
  type DecorationSet,
} from "@codemirror/view";
import type { Anchor, AnchorRef } from "../documents/model";
import { useDocStore } from "../documents/store";
import { locateSource } from "../files/fileActions";
import { collapseUnchanged, hasChanges, lineDiff } from "../share/lineDiff";
import { currentLanguage, translate } from "../platform/texts";
import {
  addAnchor,
  anchorField,
  anchorTab,
  dropAnchor,
  flashAnchor,
  hoverAnchor,
  ignoreReference,
  moveAnchor,
  refreshAnchors,
  removeAnchor,
  removeAnchorWithText,
  resetAnchors,
  setAnchorRef,
  unlinkAnchor,
  updateReference,
} from "./anchors";
import { zoomImage } from "./references";
import { displayStatus, resolveSource, type DisplayStatus } from "./sources";

export const HIDE_MS = 450;
const NEAR_PX = 2;

const picturesOf = (state: EditorState): Record<string, string> =>
  useDocStore.getState().images[state.facet(anchorTab)] ?? {};

const isPicture = (url: string | undefined): url is string =>
  typeof url === "string" && url.startsWith("data:image/");

function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className?: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/** A button that keeps the editor's focus. */
function button(
  label: string,
  tip: string,
  onClick: () => void,
  className?: string,
): HTMLButtonElement {
  const b = el("button", className, label);
  b.type = "button";
  b.title = tip;
  b.addEventListener("mousedown", (e) => e.preventDefault());
  b.addEventListener("click", (e) => {
    e.preventDefault();
    onClick();
  });
  return b;
}

const kindWord = (ref: AnchorRef) =>
  translate(ref.kind === "block" ? "anc.kindBlock" : "anc.kindTab");

// ---- widgets ----

const observers = new WeakMap<HTMLElement, ResizeObserver>();

class PictureWidget extends WidgetType {
  constructor(
    readonly id: string,
    readonly url: string,
    readonly lang: string,
  ) {
    super();
  }
  eq(other: PictureWidget) {
    return (
      other.id === this.id && other.url === this.url && other.lang === this.lang
    );
  }
  toDOM(view: EditorView) {
    const block = el("div", "img-block");
    block.dataset.anchor = this.id;
    const wrap = el("div", "img-wrap");
    const img = el("img");
    img.src = this.url;
    img.alt = "";
    img.title = translate("anc.imgZoom");
    img.addEventListener("click", () => zoomImage(this.url));
    wrap.append(img);
    const remove = button(
      translate("anc.imgRemove"),
      translate("anc.imgRemoveHint"),
      () => dropAnchor(view, this.id),
    );
    remove.classList.add("img-remove");
    block.append(wrap, remove);
    // The picture gets its height when it is decoded, which may be after the
    // editor last measured (a start with stored pictures). A measure alone
    // skips the lines while the content is shorter than the editor, so the
    // block also notes its height: the editor takes that change in its own
    // content as a reason to measure the lines again.
    if (typeof ResizeObserver === "function") {
      const sized = new ResizeObserver(() => {
        block.dataset.height = String(Math.round(block.offsetHeight));
        view.requestMeasure();
      });
      sized.observe(block);
      observers.set(block, sized);
    } else img.addEventListener("load", () => view.requestMeasure());
    return block;
  }
  destroy(dom: HTMLElement) {
    observers.get(dom)?.disconnect();
    observers.delete(dom);
  }
  // The pointer over the picture still counts for hovering.
  ignoreEvent(e: Event) {
    return e.type !== "mousemove";
  }
}

class BadgeWidget extends WidgetType {
  constructor(
    readonly anchor: Anchor,
    readonly status: DisplayStatus,
    readonly local: boolean,
    readonly lang: string,
  ) {
    super();
  }
  eq(o: BadgeWidget) {
    const a = this.anchor.ref!;
    const b = o.anchor.ref!;
    return (
      o.anchor.id === this.anchor.id &&
      o.status === this.status &&
      o.local === this.local &&
      o.lang === this.lang &&
      a.kind === b.kind &&
      a.title === b.title &&
      a.rev === b.rev &&
      a.base === b.base &&
      a.srcId === b.srcId
    );
  }
  toDOM(view: EditorView) {
    const { id } = this.anchor;
    const ref = this.anchor.ref!;
    const box = el("div", `ref-badge ${this.status}`);
    box.dataset.anchor = id;
    const what = kindWord(ref);
    const title = ref.title;
    let text: string;
    if (this.status === "missing") {
      text = translate(
        ref.kind === "block" ? "anc.blockMissing" : "anc.sourceClosed",
        { title },
      );
    } else {
      text =
        translate(ref.kind === "block" ? "anc.blockNewer" : "anc.tabChanged", {
          what,
          title,
        }) +
        (this.local ? translate("anc.localChange") : "") +
        ".";
    }
    box.append(el("span", "ref-badge-text", text));
    const actions = el("span", "ref-badge-actions");
    const panel = el("div", "ref-diff");
    panel.hidden = true;
    if (this.status === "outdated") {
      actions.append(
        button(
          translate("anc.update"),
          translate("anc.updateHint"),
          () => void updateReference(view, id),
        ),
      );
      const toggle = button(
        translate("anc.showDiff"),
        translate("anc.showDiffHint"),
        () => {
          const open = panel.hidden;
          if (open) fillDiff(panel, ref);
          panel.hidden = !open;
          toggle.textContent = translate(
            open ? "anc.hideDiff" : "anc.showDiff",
          );
          toggle.setAttribute("aria-expanded", String(open));
          view.requestMeasure();
        },
      );
      toggle.setAttribute("aria-expanded", "false");
      toggle.dataset.badge = "diff";
      actions.append(
        toggle,
        button(translate("anc.ignore"), translate("anc.ignoreHint"), () =>
          ignoreReference(view, id),
        ),
      );
    } else if (ref.kind === "tab") {
      actions.append(
        button(
          translate("anc.locate"),
          translate("anc.locateHint"),
          () => void locateSource(view.state.facet(anchorTab), ref),
        ),
      );
    } else {
      actions.append(
        button(translate("anc.restore"), translate("anc.restoreHint"), () => {
          const n = Number(ref.rev);
          useDocStore.getState().restoreLib({
            id: ref.srcId,
            kind: "snippet",
            title: ref.title,
            content: ref.base,
            version: Number.isFinite(n) && n !== 0 ? n : 1,
          });
        }),
      );
    }
    actions.append(
      button(translate("anc.unlink"), translate("anc.unlinkHint"), () =>
        unlinkAnchor(view, id),
      ),
    );
    box.append(actions, panel);
    // Block widgets must not carry vertical margins: the editor measures their boxes only.
    const row = el("div", "ref-badge-row");
    row.append(box);
    return row;
  }
  ignoreEvent() {
    return true;
  }
}

function fillDiff(panel: HTMLElement, ref: AnchorRef): void {
  panel.replaceChildren(el("div", "ref-diff-head", translate("anc.diffTitle")));
  const src = resolveSource(ref);
  const rows = lineDiff(ref.base, src?.text ?? "");
  while (rows.length > 1) {
    const last = rows[rows.length - 1];
    if (last.kind === "same" && last.text === "") rows.pop();
    else break;
  }
  if (!hasChanges(rows)) {
    panel.append(
      el(
        "div",
        "ref-diff-none",
        translate(ref.kind === "block" ? "anc.diffNone" : "anc.diffNoneTab"),
      ),
    );
    return;
  }
  for (const row of collapseUnchanged(rows)) {
    if (row.kind === "gap") {
      panel.append(
        el("div", "diff-line gap", translate("anc.diffGap", { n: row.hidden })),
      );
      continue;
    }
    const line = el("div", `diff-line ${row.kind}`);
    line.append(
      el(
        "span",
        "diff-mark",
        row.kind === "add" ? "+" : row.kind === "del" ? "\u2212" : "",
      ),
      el("span", "diff-text", row.text === "" ? " " : row.text),
    );
    panel.append(line);
  }
}

interface ToolsInput {
  id: string;
  ref?: AnchorRef;
  outdated: boolean;
  flashed: boolean;
  /** Below the reference's last line: above its first stands a badge, a picture or the text's top. */
  below: boolean;
  inline: boolean;
  lang: string;
}

class ToolsWidget extends WidgetType {
  constructor(readonly input: ToolsInput) {
    super();
  }
  eq(o: ToolsWidget) {
    const a = this.input;
    const b = o.input;
    return (
      a.id === b.id &&
      a.outdated === b.outdated &&
      a.flashed === b.flashed &&
      a.below === b.below &&
      a.inline === b.inline &&
      a.lang === b.lang &&
      a.ref?.kind === b.ref?.kind &&
      a.ref?.title === b.ref?.title
    );
  }
  toDOM(view: EditorView) {
    const { id, ref, outdated, flashed, below, inline } = this.input;
    const bar = el("span", "anc-tools");
    if (below) bar.classList.add("anc-tools-below");
    else if (inline) bar.classList.add("anc-tools-inline");
    if (flashed) bar.classList.add("anc-flash");
    bar.setAttribute("role", "toolbar");
    bar.contentEditable = "false";
    bar.dataset.anchor = id;
    const label = el(
      "span",
      "anc-label",
      flashed
        ? translate("anc.lockedShort")
        : ref
          ? translate("anc.label", { what: kindWord(ref), title: ref.title })
          : translate("anc.imgTextShort"),
    );
    if (flashed) label.setAttribute("role", "alert");
    bar.append(label);
    const act = (run: () => void) => () => {
      run();
      view.dispatch({ effects: hoverAnchor.of(null) });
      view.focus();
    };
    const add = (
      key: string,
      tip: string,
      run: () => void,
      className?: string,
    ) => {
      const b = button(translate(key), translate(tip), act(run), className);
      b.dataset.tool = key.replace(/^anc\./, "");
      bar.append(b);
    };
    if (ref) {
      if (outdated)
        add(
          "anc.update",
          "anc.toolUpdateHint",
          () => void updateReference(view, id),
        );
      add("anc.unlink", "anc.toolUnlinkHint", () => unlinkAnchor(view, id));
      add(
        "anc.toolRemove",
        "anc.toolRemoveHint",
        () => removeAnchorWithText(view, id),
        "danger",
      );
    } else {
      add("anc.toolImgRemove", "anc.toolImgRemoveHint", () =>
        dropAnchor(view, id),
      );
      add(
        "anc.toolImgTextRemove",
        "anc.toolImgTextRemoveHint",
        () => removeAnchorWithText(view, id),
        "danger",
      );
    }
    // Over the bar the pointer keeps it.
    bar.addEventListener("mousemove", cancelHide);
    bar.addEventListener("mouseenter", cancelHide);
    bar.addEventListener("mouseleave", () => scheduleHide(view));
    return bar;
  }
  ignoreEvent() {
    return true;
  }
}

// ---- decorations ----

/** Whether the position lies in the anchor: inside, or at its end unless that is a line break. */
export function holds(a: Anchor, pos: number, state: EditorState): boolean {
  if (pos >= a.from && pos < a.to) return true;
  return pos === a.to && state.sliceDoc(a.to - 1, a.to) !== "\n";
}

const shown = (a: Anchor, pictures: Record<string, string>) =>
  a.ref !== undefined || isPicture(pictures[a.id]);

export function activeAnchor(state: EditorState): Anchor | undefined {
  const { anchors, hovered } = state.field(anchorField);
  const pictures = picturesOf(state);
  if (hovered !== null) {
    const h = anchors.find((a) => a.id === hovered);
    if (h && shown(h, pictures)) return h;
  }
  const head = state.selection.main.head;
  return anchors.find((a) => shown(a, pictures) && holds(a, head, state));
}

/** Calls `visit` for each line the anchor covers, telling whether it covers the whole line. */
function lastLineOf(state: EditorState, a: Anchor) {
  const doc = state.doc;
  return a.to > a.from && doc.sliceString(a.to - 1, a.to) === "\n"
    ? doc.lineAt(a.to - 1)
    : doc.lineAt(a.to);
}

function eachLine(
  state: EditorState,
  a: Anchor,
  visit: (
    line: { from: number; to: number; number: number },
    whole: boolean,
    first: boolean,
    last: boolean,
  ) => void,
) {
  const doc = state.doc;
  const first = doc.lineAt(a.from);
  const last = lastLineOf(state, a);
  for (let n = first.number; n <= last.number; n++) {
    const line =
      n === first.number ? first : n === last.number ? last : doc.line(n);
    visit(
      line,
      a.from <= line.from && line.to <= a.to,
      n === first.number,
      n === last.number,
    );
  }
}

function frameClass(a: Anchor, status: DisplayStatus | null): string {
  if (!a.ref) return "anc-img";
  return status === "outdated"
    ? "anc-warn"
    : status === "missing"
      ? "anc-missing"
      : "anc-ref";
}

export function buildDecorations(state: EditorState): DecorationSet {
  const { anchors, hovered, flashed } = state.field(anchorField);
  const pictures = picturesOf(state);
  const sources = useDocStore.getState();
  const lang = currentLanguage();
  const active = activeAnchor(state);
  const out: Range<Decoration>[] = [];
  // One lookup per text and title, not per anchor.
  const titles = new Map<string, string>();
  const titleOf = (ref: AnchorRef) => {
    const key = `${ref.kind}\n${ref.title}`;
    let t = titles.get(key);
    if (t === undefined)
      titles.set(
        key,
        (t = translate("anc.refTitle", {
          what: kindWord(ref),
          title: ref.title,
        })),
      );
    return t;
  };
  const imgText = translate("anc.imgText");
  for (const a of anchors) {
    const picture = pictures[a.id];
    if (!a.ref && !isPicture(picture)) continue;
    const lineStart = state.doc.lineAt(a.from).from;
    if (isPicture(picture))
      out.push(
        Decoration.widget({
          widget: new PictureWidget(a.id, picture, lang),
          block: true,
          side: -1,
        }).range(lineStart),
      );
    const status = a.ref ? displayStatus(a.ref, sources) : null;
    const local = a.ref ? state.sliceDoc(a.from, a.to) !== a.ref.base : false;
    if (a.ref && status !== "ok")
      out.push(
        Decoration.widget({
          widget: new BadgeWidget(a, status!, local, lang),
          block: true,
          side: -2,
        }).range(lineStart),
      );
    const [lineCls, partCls, title] = a.ref
      ? [`ref-line ${status}`, `ref-part ${status}`, titleOf(a.ref)]
      : ["img-line", "img-part", imgText];
    const isActive = a === active;
    const frame = isActive ? frameClass(a, status) : "";
    let inline = false;
    eachLine(state, a, (line, whole, first, last) => {
      if (whole) {
        let cls = lineCls;
        if (isActive)
          cls += ` anc-box ${frame}${first ? " anc-top anc-rel" : ""}${last ? " anc-bottom anc-rel" : ""}`;
        out.push(
          Decoration.line({ class: cls, attributes: { title } }).range(
            line.from,
          ),
        );
        return;
      }
      inline = true;
      if (isActive && first)
        out.push(Decoration.line({ class: "anc-rel" }).range(line.from));
      const from = Math.max(a.from, line.from);
      const to = Math.min(a.to, line.to);
      if (to > from)
        out.push(
          Decoration.mark({
            class: isActive ? `${partCls} anc-inline ${frame}` : partCls,
            attributes: { title },
          }).range(from, to),
        );
    });
    if (isActive && hovered === a.id) {
      // Where the bar cannot stand above the first line without covering a badge or picture, it stands
      // below the last one: inside the reference it would cover the reference's own text.
      const below =
        !inline &&
        (state.doc.lineAt(a.from).number === 1 ||
          isPicture(picture) ||
          (!!a.ref && status !== "ok"));
      const tools = new ToolsWidget({
        id: a.id,
        ...(a.ref ? { ref: a.ref } : {}),
        outdated: status === "outdated",
        flashed: flashed === a.id,
        below,
        inline,
        lang,
      });
      const at = below ? lastLineOf(state, a).from : a.from;
      out.push(Decoration.widget({ widget: tools, side: -1 }).range(at));
    }
  }
  return Decoration.set(out, true);
}

const anchorEffects: StateEffectType<unknown>[] = [
  addAnchor,
  moveAnchor,
  removeAnchor,
  setAnchorRef,
  resetAnchors,
  refreshAnchors,
  hoverAnchor,
  flashAnchor,
];

function needsRebuild(tr: Transaction): boolean {
  if (tr.effects.some((e) => anchorEffects.some((t) => e.is(t)))) return true;
  const before = tr.startState.field(anchorField);
  const after = tr.state.field(anchorField);
  if (before.anchors.length !== after.anchors.length) return true;
  if (activeAnchor(tr.startState)?.id !== activeAnchor(tr.state)?.id)
    return true;
  if (!tr.docChanged) return false;
  // A change at or inside an anchor can change its lines or its local-change note.
  let touches = false;
  tr.changes.iterChangedRanges((fromA, toA) => {
    if (touches) return;
    for (const a of before.anchors)
      if (fromA <= a.to && toA >= a.from) {
        touches = true;
        return;
      }
  });
  return touches;
}

export const anchorDecorations = StateField.define<DecorationSet>({
  create: (state) => buildDecorations(state),
  update(deco, tr) {
    if (needsRebuild(tr)) return buildDecorations(tr.state);
    return tr.docChanged ? deco.map(tr.changes) : deco;
  },
  provide: (f) => EditorView.decorations.from(f),
});

// ---- hovering ----

let hideTimer: ReturnType<typeof setTimeout> | undefined;
let hidePending = false;

function cancelHide() {
  clearTimeout(hideTimer);
  hidePending = false;
}

function scheduleHide(view: EditorView) {
  if (hidePending) return;
  hidePending = true;
  hideTimer = setTimeout(() => {
    hidePending = false;
    if (view.dom.isConnected && view.state.field(anchorField).hovered !== null)
      view.dispatch({ effects: hoverAnchor.of(null) });
  }, HIDE_MS);
}

function candidateAt(view: EditorView, x: number, y: number): string | null {
  const { state } = view;
  const { anchors, hovered } = state.field(anchorField);
  if (anchors.length === 0) return null;
  const pictures = picturesOf(state);
  const pos = view.posAtCoords({ x, y }, false);
  const box = view.coordsAtPos(pos) ?? view.coordsAtPos(pos, -1);
  if (box && y >= box.top - NEAR_PX && y <= box.bottom + NEAR_PX) {
    const line = state.doc.lineAt(pos);
    const hit = anchors.find(
      (a) =>
        shown(a, pictures) &&
        ((pos >= a.from && pos < a.to) ||
          (pos === a.to && pos === line.to && pos > a.from)),
    );
    if (hit) return hit.id;
  }
  if (hovered !== null) {
    const a = anchors.find((x) => x.id === hovered);
    if (a) {
      const block = view.lineBlockAtHeight(y - view.documentTop);
      const top = block.top + view.documentTop;
      const near = y >= top - NEAR_PX && y <= top + block.height + NEAR_PX;
      if (near && block.from <= a.to && block.to >= a.from) return a.id;
    }
  }
  return null;
}

export const hoverHandlers = EditorView.domEventHandlers({
  mousemove(e, view) {
    // On the bar itself, which may stand beside its reference's lines.
    if (e.target instanceof Element && e.target.closest(".anc-tools")) {
      cancelHide();
      return false;
    }
    const id = candidateAt(view, e.clientX, e.clientY);
    const { hovered } = view.state.field(anchorField);
    if (id !== null) {
      cancelHide();
      if (hovered !== id) view.dispatch({ effects: hoverAnchor.of(id) });
    } else if (hovered !== null) {
      scheduleHide(view);
    }
    return false;
  },
  mouseleave(_e, view) {
    if (view.state.field(anchorField).hovered !== null) scheduleHide(view);
    return false;
  },
  keydown(_e, view) {
    cancelHide();
    if (view.state.field(anchorField).hovered !== null)
      view.dispatch({ effects: hoverAnchor.of(null) });
    return false;
  },
});
