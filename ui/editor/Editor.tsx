import {
  Annotation,
  Compartment,
  EditorState,
  Prec,
  type Extension,
} from "@codemirror/state";
import { EditorView, placeholder as placeholderText } from "@codemirror/view";
import { useEffect, useRef } from "react";
import type { Anchor } from "../documents/model";
import { useLangStore } from "../platform/texts";
import { anchorExtension } from "./anchorExtension";
import { anchorsOf, onlyMoved, resetAnchors } from "./anchors";
import { DocString } from "./docText";
import { fenceLines } from "./fences";
import { formatKeymap } from "./format";
import { basicSetup, markdownMode } from "./extensions";
import { editorPhrases } from "./phrases";
import { clipboardImages, imageFiles } from "../ocr/images";

/** Marks a replacement from the store, which is not reported back. */
const fromStore = Annotation.define<boolean>();
// Text from the store waits until typing has paused this long.
const EXTERNAL_DELAY_MS = 200;

export interface EditorProps {
  tabId: string;
  content: string;
  anchors: Anchor[];
  wrap: boolean;
  lineNumbers: boolean;
  scheme: Extension;
  placeholder: string;
  /** The text; with the anchors when they only moved with it (`onAnchors` is then not called). */
  onChange: (content: string, moved?: Anchor[]) => void;
  /** The anchors, when some came or went or changed their links, or moved without the text. */
  onAnchors: (anchors: Anchor[]) => void;
  onReady: (view: EditorView) => void;
  onTick: () => void;
  /** A right click; answers whether the page's own menu replaces the web view's. */
  onContextMenu?: (x: number, y: number, view: EditorView) => boolean;
  /** Image files pasted or dropped; without them the editor takes the paste or drop itself. */
  onImages?: (files: File[], view: EditorView) => void;
}

const fill = EditorView.theme({
  "&": { height: "100%" },
  ".cm-scroller": { overflow: "auto" },
});

export function Editor(props: EditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const viewRef = useRef<EditorView | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const lang = useLangStore((s) => s.lang);
  const langRef = useRef(lang);
  const parts = useRef({
    wrap: new Compartment(),
    setup: new Compartment(),
    scheme: new Compartment(),
    placeholder: new Compartment(),
    phrases: new Compartment(),
  });
  const lastTyped = useRef(0);
  /** The text the editor holds as the store last heard it: given back, there is nothing to compare. */
  const reported = useRef<string | null>(null);
  const docString = useRef(new DocString());
  const takeImages = (e: Event, data: DataTransfer | null, v: EditorView) => {
    const files = imageFiles(data);
    const handler = latest.current.onImages;
    if (files.length === 0 || !handler) return false;
    e.preventDefault();
    handler(files, v);
    return true;
  };
  // A paste without any text may stand for a picture the web view does not hand over (it lists no
  // types even for text, so the text itself is asked for).
  const pasteHidden = (e: ClipboardEvent, v: EditorView) => {
    const data = e.clipboardData;
    if (!latest.current.onImages || !data) return false;
    if (
      ["text/plain", "text/html", "text/uri-list"].some((t) => data.getData(t))
    )
      return false;
    e.preventDefault();
    const { doc, selection } = v.state;
    void clipboardImages().then((files) => {
      const handler = latest.current.onImages;
      // Only where the paste was meant to go.
      const same =
        v.dom.isConnected &&
        v.state.doc === doc &&
        v.state.selection.eq(selection);
      if (files.length > 0 && handler && same) handler(files, v);
    });
    return true;
  };

  useEffect(() => {
    const p = latest.current;
    const c = parts.current;
    const view = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: p.content,
        extensions: [
          markdownMode(),
          c.wrap.of(p.wrap ? EditorView.lineWrapping : []),
          anchorExtension(p.tabId, p.anchors),
          Prec.high(formatKeymap),
          fenceLines,
          c.setup.of(basicSetup(p.lineNumbers)),
          c.placeholder.of(placeholderText(p.placeholder)),
          c.phrases.of(editorPhrases(langRef.current)),
          c.scheme.of(p.scheme),
          fill,
          EditorView.contentAttributes.of({ spellcheck: "false" }),
          EditorView.domEventHandlers({
            // A right click keeps the selection it is meant for.
            mousedown: (e, v) => {
              const { from, to } = v.state.selection.main;
              if (e.button !== 2 || v.state.sliceDoc(from, to).trim() === "")
                return false;
              e.preventDefault();
              return true;
            },
            paste: (e, v) =>
              takeImages(e, e.clipboardData, v) || pasteHidden(e, v),
            drop: (e, v) => takeImages(e, e.dataTransfer, v),
            contextmenu: (e, v) => {
              if (!latest.current.onContextMenu?.(e.clientX, e.clientY, v))
                return false;
              e.preventDefault();
              return true;
            },
          }),
          EditorView.updateListener.of((update) => {
            const external = update.transactions.some((tr) =>
              tr.annotation(fromStore),
            );
            const anchors = anchorsOf(update.state);
            const before = anchorsOf(update.startState);
            const moved = anchors !== before;
            if (!external && (update.docChanged || moved)) {
              // Text and anchors reach the store together: anchors that only moved with the text go
              // with it, in one update.
              const withText =
                update.docChanged && moved && onlyMoved(before, anchors);
              if (moved && !withText) latest.current.onAnchors(anchors);
              if (update.docChanged) {
                lastTyped.current = Date.now();
                const text = docString.current.of(update.state.doc, {
                  doc: update.startState.doc,
                  changes: update.changes,
                });
                reported.current = text;
                latest.current.onChange(text, withText ? anchors : undefined);
              }
            }
            if (update.docChanged || update.selectionSet)
              latest.current.onTick();
          }),
        ],
      }),
    });
    viewRef.current = view;
    latest.current.onReady(view);
    return () => {
      view.destroy();
      viewRef.current = null;
    };
  }, []);

  useEffect(() => {
    viewRef.current?.dispatch({
      effects: parts.current.wrap.reconfigure(
        props.wrap ? EditorView.lineWrapping : [],
      ),
    });
  }, [props.wrap]);

  useEffect(() => {
    const view = viewRef.current;
    if (!view) return;
    view.dispatch({
      effects: parts.current.setup.reconfigure(basicSetup(props.lineNumbers)),
    });
  }, [props.lineNumbers]);

  useEffect(() => {
    viewRef.current?.dispatch({
      effects: parts.current.scheme.reconfigure(props.scheme),
    });
  }, [props.scheme]);

  useEffect(() => {
    viewRef.current?.dispatch({
      effects: parts.current.placeholder.reconfigure(
        placeholderText(props.placeholder),
      ),
    });
  }, [props.placeholder]);

  useEffect(() => {
    const view = viewRef.current;
    if (!view || langRef.current === lang) return;
    langRef.current = lang;
    // New phrases redraw the whole editor, and a find panel drawn anew takes the focus: leave the focus
    // where it was, unless it was in the old panel.
    const before = document.activeElement;
    const inPanel = !!before?.closest(".cm-panels");
    view.dispatch({
      effects: parts.current.phrases.reconfigure(editorPhrases(lang)),
    });
    if (inPanel || document.activeElement === before) return;
    if (before instanceof HTMLElement && before.isConnected && before !== document.body)
      before.focus();
    else (document.activeElement as HTMLElement | null)?.blur();
  }, [lang]);

  // The stored text changed without the editor (another flow wrote it).
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const replace = () => {
      const view = viewRef.current;
      if (!view || latest.current.content === reported.current) return;
      const wait = lastTyped.current + EXTERNAL_DELAY_MS - Date.now();
      if (wait > 0) {
        timer = setTimeout(replace, wait);
        return;
      }
      const text = latest.current.content;
      reported.current = text;
      if (view.state.doc.toString() === text) return;
      view.dispatch({
        changes: { from: 0, to: view.state.doc.length, insert: text },
        effects: resetAnchors.of(latest.current.anchors),
        annotations: fromStore.of(true),
      });
    };
    replace();
    return () => clearTimeout(timer);
  }, [props.content]);

  return <div className="editor" ref={host} />;
}
