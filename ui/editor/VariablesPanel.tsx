// The right-hand column: the active tab's variables, the filled result, and copying or saving it.
import {
  memo,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
} from "react";
import type { Tab } from "../documents/model";
import { useDocStore } from "../documents/store";
import { showFileError } from "../files/fileErrors";
import { fileTitle } from "../files/names";
import { rememberFolder, saveIn } from "../files/startFolder";
import { backend } from "../platform/backend";
import { currentLanguage, translate, useTranslate } from "../platform/texts";
import {
  estimateTokens,
  fillVariables,
  listVariables,
  shortTokens,
} from "./variables";

export const COPIED_MS = 1200;
/** The result and its figures follow the text once typing pauses this long… */
export const RESULT_DELAY_MS = 150;
/** …and at least this often while it goes on. */
export const RESULT_MAX_DELAY_MS = 1000;
/** Lines of the result drawn as one block, so that a change lays out only its own block again. */
export const PREVIEW_BLOCK_LINES = 50;
/** At most this many characters to a block: a long line is drawn in pieces, each laid out only once it
 *  scrolls into view. */
export const PREVIEW_BLOCK_CHARS = 8000;

export const filledResult = (tab: Pick<Tab, "content" | "vars">) =>
  fillVariables(tab.content, tab.vars);

/** Writes the filled result to the clipboard; answers whether it got there. */
export async function copyResult(tab: Tab): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(filledResult(tab));
    return true;
  } catch {
    return false;
  }
}

/** Saves the filled result as a Markdown or text file the user picks. */
export async function exportResult(tab: Tab): Promise<void> {
  const text = filledResult(tab);
  let path: string | null;
  try {
    path = await backend.save(
      saveIn("result", `${fileTitle(tab)}.md`, {
        filters: [
          { name: "Markdown", extensions: ["md"] },
          { name: "Text", extensions: ["txt"] },
        ],
      }),
    );
  } catch (e) {
    await showFileError(translate("file.dialogFailed"), e);
    return;
  }
  if (!path) return;
  rememberFolder("result", path);
  try {
    await backend.writeTextFile(path, text);
  } catch (e) {
    await showFileError(translate("file.saveFailed"), e);
  }
}

function useCopied() {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async (tab: Tab) => {
    if (!(await copyResult(tab))) return;
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return { copied, copy };
}

const CopyIcon = () => (
  <svg
    width={16}
    height={16}
    viewBox="0 0 16 16"
    fill="none"
    stroke="currentColor"
    strokeWidth={1.3}
    aria-hidden="true"
  >
    <rect x="5.5" y="5.5" width="8" height="8" rx="1.2" />
    <path d="M10.5 3.5V3a1 1 0 0 0-1-1H3a1 1 0 0 0-1 1v6.5a1 1 0 0 0 1 1h.5" />
  </svg>
);

const ExportIcon = () => (
  <svg
    width={16}
    height={16}
    viewBox="0 0 16 16"
    fill="none"
    stroke="currentColor"
    strokeWidth={1.3}
    aria-hidden="true"
  >
    <path d="M8 2v8M5 5l3-3 3 3M2.5 9.5v3.5h11V9.5" />
  </svg>
);

interface Shown {
  content: string;
  vars: Record<string, string>;
}

const NO_VARS: Record<string, string> = {};
const liveTab = (id: string) =>
  useDocStore.getState().tabs.find((t) => t.id === id);
const shownOf = (id: string): Shown => {
  const tab = liveTab(id);
  return { content: tab?.content ?? "", vars: tab?.vars ?? NO_VARS };
};

/**
 * The tab's text and values as the result shows them: held back while they
 * keep changing, they follow `RESULT_DELAY_MS` after the last change and no
 * later than `RESULT_MAX_DELAY_MS` after the first one not shown. Watched
 * outside drawing, so that a key draws nothing here.
 */
export function useSettledTab(tabId: string): Shown {
  const [shown, setShown] = useState(() => shownOf(tabId));
  useEffect(() => {
    let current = shownOf(tabId);
    setShown((was) =>
      was.content === current.content && was.vars === current.vars
        ? was
        : current,
    );
    let timer: ReturnType<typeof setTimeout> | undefined;
    let first: number | null = null;
    const show = () => {
      timer = undefined;
      first = null;
      current = shownOf(tabId);
      setShown(current);
    };
    const stop = useDocStore.subscribe((s) => {
      const tab = s.tabs.find((t) => t.id === tabId);
      if (
        (tab?.content ?? "") === current.content &&
        (tab?.vars ?? NO_VARS) === current.vars
      )
        return;
      const now = Date.now();
      first ??= now;
      clearTimeout(timer);
      timer = setTimeout(
        show,
        Math.max(0, Math.min(RESULT_DELAY_MS, first + RESULT_MAX_DELAY_MS - now)),
      );
    });
    return () => {
      stop();
      clearTimeout(timer);
    };
  }, [tabId]);
  return shown;
}

/** The result in blocks of lines, a long line in pieces; together their texts are the result. */
export function previewBlocks(text: string): string[] {
  const blocks: string[] = [];
  let start = 0;
  let lines = 0;
  let pos = 0;
  const cut = (at: number) => {
    blocks.push(text.slice(start, at));
    start = at;
    lines = 0;
  };
  while (pos < text.length) {
    const nl = text.indexOf("\n", pos);
    const end = nl < 0 ? text.length : nl + 1;
    if (end - start > PREVIEW_BLOCK_CHARS) {
      if (pos > start) cut(pos);
      while (end - start > PREVIEW_BLOCK_CHARS) cut(start + PREVIEW_BLOCK_CHARS);
    }
    pos = end;
    if (++lines === PREVIEW_BLOCK_LINES) cut(pos);
  }
  if (start < text.length || blocks.length === 0) cut(text.length);
  return blocks;
}

const PreviewBlock = memo(function PreviewBlock({ text }: { text: string }) {
  return <span className="preview-block">{text}</span>;
});

/** Drawn beyond the view on either side, at least: what a quick scroll reaches before the next frame. */
export const PREVIEW_MARGIN_PX = 800;

/** Rows a block takes at `cols` characters a row, each line at least one. */
export function blockRows(text: string, cols: number): number {
  let rows = 0;
  let pos = 0;
  while (pos < text.length) {
    const nl = text.indexOf("\n", pos);
    const end = nl < 0 ? text.length : nl;
    rows += Math.max(1, Math.ceil((end - pos) / cols));
    pos = end + 1;
  }
  return Math.max(1, rows);
}

/** The blocks `[first, last)` that meet `[top, bottom]`, given each block's height. */
export function blocksIn(
  heights: ArrayLike<number>,
  top: number,
  bottom: number,
): [number, number] {
  let y = 0;
  let first = 0;
  while (first < heights.length - 1 && y + heights[first] <= top)
    y += heights[first++];
  let last = first;
  while (last < heights.length && y < bottom) y += heights[last++];
  return [first, Math.max(last, first + 1)];
}

/** The most blocks drawn to keep a selection whole. */
export const PREVIEW_HELD_BLOCKS = 200;

/** The block where the page's selection starts, when it starts in this preview. */
function selectedBlock(pre: HTMLElement, first: number): number | null {
  const sel = document.getSelection();
  if (!sel || sel.isCollapsed || !sel.anchorNode) return null;
  const node = sel.anchorNode;
  const block = (
    node instanceof Element ? node : node.parentElement
  )?.closest(".preview-block");
  if (!block || block.parentElement !== pre) return null;
  const k = [...pre.querySelectorAll(".preview-block")].indexOf(block);
  return k < 0 ? null : first + k;
}

const sum = (xs: ArrayLike<number>, from: number, to: number) => {
  let s = 0;
  for (let i = from; i < to; i++) s += xs[i];
  return s;
};

interface Heights {
  blocks: string[];
  px: Float64Array;
  measured: Uint8Array;
  cols: number;
  rowPx: number;
}

/**
 * The result drawn as only the blocks in and near the view of the panel's scroll, with the height of the
 * rest kept above and below: a long result costs the window what it shows. A block's height is measured
 * once it is drawn, estimated from its lines until then; where an estimate above the view proves wrong,
 * the scroll moves by as much, so that the text in view stays put.
 */
function Preview({ blocks }: { blocks: string[] }) {
  const pre = useRef<HTMLPreElement>(null);
  const [range, setRange] = useState<[number, number]>([0, 1]);
  const heights = useRef<Heights | null>(null);
  const anchor = useRef<{ at: number; top: number } | null>(null);

  // Heights of the blocks a new result shares with the last one stay measured.
  const model = useMemo(() => {
    const was = heights.current;
    const cols = was?.cols ?? 80;
    const rowPx = was?.rowPx ?? 15;
    const px = new Float64Array(blocks.length);
    const measured = new Uint8Array(blocks.length);
    blocks.forEach((b, i) => {
      if (was?.measured[i] && was.blocks[i] === b) {
        px[i] = was.px[i];
        measured[i] = 1;
      } else px[i] = blockRows(b, cols) * rowPx;
    });
    return (heights.current = { blocks, px, measured, cols, rowPx });
  }, [blocks]);

  const first = Math.min(range[0], blocks.length - 1);
  const last = Math.max(first + 1, Math.min(range[1], blocks.length));
  const drawn = useRef({ first, last, model });
  drawn.current = { first, last, model };

  // Where the content of the preview starts, in the coordinates of the view.
  const startOf = (el: HTMLElement) =>
    el.getBoundingClientRect().top +
    el.clientTop +
    (parseFloat(getComputedStyle(el).paddingTop) || 0);

  const place = () => {
    const el = pre.current;
    const scroller = el?.parentElement;
    if (!el || !scroller) return;
    const { first, last, model: h } = drawn.current;
    const start = startOf(el);
    const view = scroller.getBoundingClientRect();
    const margin = Math.max(PREVIEW_MARGIN_PX, view.height);
    let want = blocksIn(
      h.px,
      view.top - start - margin,
      view.bottom - start + margin,
    );
    // A selection being made stays whole while it is scrolled out of view, up to a point.
    const held = selectedBlock(el, first);
    if (held !== null) {
      const wider: [number, number] = [
        Math.min(want[0], held),
        Math.max(want[1], held + 1),
      ];
      if (wider[1] - wider[0] <= PREVIEW_HELD_BLOCKS) want = wider;
    }
    if (want[0] === first && want[1] === last) return;
    const [at] = blocksIn(h.px, view.top - start, view.bottom - start);
    anchor.current = { at, top: sum(h.px, 0, at) };
    setRange(want);
  };

  // Measure what is drawn; its rows tell the height of a row for the estimates. A new width wraps every
  // line anew, so no height measured before holds.
  const measure = () => {
    const el = pre.current;
    const scroller = el?.parentElement;
    if (!el || !scroller) return;
    const { first, model: h } = drawn.current;
    const style = getComputedStyle(el);
    const font = parseFloat(style.fontSize) || 12;
    const inner =
      el.clientWidth -
      (parseFloat(style.paddingLeft) || 0) -
      (parseFloat(style.paddingRight) || 0);
    const cols =
      inner > 0 ? Math.max(1, Math.floor(inner / (0.6 * font))) : h.cols;
    let stale = false;
    if (cols !== h.cols) {
      h.cols = cols;
      h.measured.fill(0);
      stale = true;
    }
    let rows = 0;
    let rowsPx = 0;
    el.querySelectorAll<HTMLElement>(".preview-block").forEach((node, k) => {
      const i = first + k;
      const px = node.getBoundingClientRect().height;
      if (px <= 0) return;
      rows += blockRows(h.blocks[i], h.cols);
      rowsPx += px;
      h.px[i] = px;
      h.measured[i] = 1;
    });
    const rowPx = rows > 0 ? rowsPx / rows : h.rowPx;
    if (stale || Math.abs(rowPx - h.rowPx) > 0.5) {
      h.rowPx = rowPx;
      h.blocks.forEach((b, i) => {
        if (!h.measured[i]) h.px[i] = blockRows(b, h.cols) * rowPx;
      });
    }
    // Keep the text in view where it was while what is above it changed height.
    const a = anchor.current;
    anchor.current = null;
    if (a && a.at < h.blocks.length) {
      const moved = sum(h.px, 0, a.at) - a.top;
      if (Math.abs(moved) >= 1) scroller.scrollTop += moved;
    }
  };
  const update = useRef({ measure, place });
  update.current = { measure, place };

  useLayoutEffect(() => {
    update.current.measure();
    update.current.place();
  }, [model, first, last]);

  useEffect(() => {
    const scroller = pre.current?.parentElement;
    if (!scroller) return;
    const onScroll = () => update.current.place();
    scroller.addEventListener("scroll", onScroll, { passive: true });
    let width = scroller.clientWidth;
    const resize =
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver(() => {
            if (scroller.clientWidth !== width) {
              width = scroller.clientWidth;
              update.current.measure();
            }
            update.current.place();
            setRange((r) => [...r]);
          });
    resize?.observe(scroller);
    return () => {
      scroller.removeEventListener("scroll", onScroll);
      resize?.disconnect();
    };
  }, []);

  const above = sum(model.px, 0, first);
  const below = sum(model.px, last, blocks.length);
  return (
    <pre ref={pre} className="preview" data-result="preview">
      {above > 0 && (
        <span className="preview-gap" aria-hidden style={{ height: above }} />
      )}
      {blocks.slice(first, last).map((text, k) => (
        <PreviewBlock key={first + k} text={text} />
      ))}
      {below > 0 && (
        <span className="preview-gap" aria-hidden style={{ height: below }} />
      )}
    </pre>
  );
}

export interface VariablesPanelProps {
  tabId: string;
  open: boolean;
  onExpand: () => void;
  /** Image recognitions running now. */
  recognitions?: number;
}

export function VariablesPanel({
  tabId,
  open,
  onExpand,
  recognitions = 0,
}: VariablesPanelProps) {
  const t = useTranslate();
  const { copied, copy } = useCopied();
  // The fields show each value as it is typed; the result, the figures and the list of variables follow
  // the text a moment later, so that a key in a long prompt does not wait for them.
  const liveVars = useDocStore(
    (s) => s.tabs.find((x) => x.id === tabId)?.vars ?? NO_VARS,
  );
  const { content, vars } = useSettledTab(tabId);
  const names = useMemo(() => listVariables(content), [content]);
  const openCount = names.filter((n) => !vars[n]).length;
  const result = useMemo(
    () => fillVariables(content, vars),
    [content, vars],
  );
  const blocks = useMemo(() => previewBlocks(result), [result]);
  const tokens = estimateTokens(result);
  // Copy and export take the text as it is now.
  const withTab = (run: (tab: Tab) => unknown) => () => {
    const tab = liveTab(tabId);
    if (tab) void run(tab);
  };
  const lang = currentLanguage();
  const num = (n: number) => n.toLocaleString(lang);
  const stats = t("panel.stats", {
    tokens: num(tokens),
    chars: num(result.length),
  });

  if (!open) {
    return (
      <div className="panel-rail">
        <button
          className="rail-var"
          title={
            names.length
              ? t("panel.railVars", { n: names.length, open: openCount })
              : t("panel.railNoVars")
          }
          onClick={onExpand}
        >
          {"{ }"}
          {names.length > 0 &&
            (openCount > 0 ? (
              <span className="badge-open">{openCount}</span>
            ) : (
              <span className="badge-done">✓</span>
            ))}
        </button>
        <div className="rail-spacer" />
        {recognitions > 0 && (
          <span
            className="rail-busy"
            title={t("panel.ocrBusyShort", { n: recognitions })}
          >
            OCR…
          </span>
        )}
        <div className="rail-stats" title={stats}>
          ~{shortTokens(tokens, lang === "en")}
          <small>{t("panel.tokens")}</small>
        </div>
        <button
          className="rail-act primary"
          data-result="copy"
          title={t("panel.copyShort")}
          aria-label={t("common.copy")}
          onClick={withTab(copy)}
        >
          {copied ? "✓" : <CopyIcon />}
        </button>
        <button
          className="rail-act"
          data-result="export"
          title={t("panel.exportResult")}
          aria-label={t("panel.exportResult")}
          onClick={withTab(exportResult)}
        >
          <ExportIcon />
        </button>
      </div>
    );
  }

  const [before, after] = t("panel.noVars").split("{code}");
  return (
    <>
      <div className="panel-head">
        <span className="menu-title">{t("panel.variables")}</span>
      </div>
      <div className="panel-scroll">
        {names.length === 0 ? (
          <p className="muted">
            {before}
            {after !== undefined && <code>{"{{name}}"}</code>}
            {after}
          </p>
        ) : (
          names.map((name) => (
            <label key={name} className="var">
              <span>{name}</span>
              <textarea
                rows={2}
                data-var={name}
                value={liveVars[name] ?? ""}
                onChange={(e) =>
                  useDocStore.getState().setVar(tabId, name, e.target.value)
                }
              />
            </label>
          ))
        )}
        <div className="panel-sechead">{t("panel.result")}</div>
        <Preview blocks={blocks} />
      </div>
      <div className="panel-footer">
        {recognitions > 0 && (
          <div className="warn">{t("panel.ocrBusy", { n: recognitions })}</div>
        )}
        <div className="stats">
          {stats}
          {openCount > 0 && (
            <span className="warn">
              {t("panel.openCount", { n: openCount })}
            </span>
          )}
        </div>
        <div className="panel-actions">
          <button
            className="primary"
            data-result="copy"
            onClick={withTab(copy)}
          >
            {copied ? t("common.copied") : t("common.copy")}
          </button>
          <button
            data-result="export"
            title={t("panel.exportHint")}
            onClick={withTab(exportResult)}
          >
            {t("panel.exportResult")}
          </button>
        </div>
      </div>
    </>
  );
}
