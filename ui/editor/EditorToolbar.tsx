// The bar above the editor: history, formatting, the selection's or the prompt's actions, AI and
// the microphone. It has no state of its own besides an open menu; it redraws from the editor.
import { redo, redoDepth, undo, undoDepth } from "@codemirror/commands";
import type { EditorState } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { aiButtonMode } from "../ai/useAiEntry";
import { elapsedText, meterWidth } from "../dictation/meter";
import { useSpeechStore } from "../dictation/store";
import type { LibraryItemKind } from "../documents/model";
import { currentLanguage, useTranslate } from "../platform/texts";
import { referenceAround, touchesAnchor } from "./anchors";
import { BAR_ICONS } from "./barIcons";
import {
  activeFormatsIn,
  applyFormat,
  canFormat,
  shortcutLabel,
} from "./format";
import { FORMAT_KINDS, type FormatKind } from "./markdownFormat";
import { selectionCutsVariable } from "./variables";

export const MENU_GAP_PX = 4;
export const MENU_EDGE_PX = 8;
export const MENU_ROOM_PX = 330;

const keep = (e: { preventDefault: () => void }) => e.preventDefault();

export interface ToolbarMenuProps {
  act: string;
  label: ReactNode;
  tip: string;
  heading: string;
  disabled?: boolean;
  items: (close: () => void) => ReactNode;
}

export function ToolbarMenu({
  act,
  label,
  tip,
  heading,
  disabled,
  items,
}: ToolbarMenuProps) {
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  const btn = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const close = () => setAt(null);
  useEffect(() => {
    if (!at) return;
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!menu.current?.contains(t) && !btn.current?.contains(t)) close();
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && close();
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey);
    window.addEventListener("resize", close);
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("resize", close);
    };
  }, [at]);
  return (
    <>
      <button
        ref={btn}
        className="act"
        data-act={act}
        title={tip}
        disabled={disabled}
        aria-haspopup="menu"
        aria-expanded={at !== null}
        onMouseDown={keep}
        onClick={() => {
          if (at) return close();
          const r = btn.current!.getBoundingClientRect();
          const left = Math.min(
            Math.max(r.left, MENU_EDGE_PX),
            window.innerWidth - MENU_ROOM_PX,
          );
          setAt({ left, top: r.bottom + MENU_GAP_PX });
        }}
      >
        {label}
      </button>
      {at && (
        <div
          ref={menu}
          className="menu bar-menu"
          data-menu={act}
          role="menu"
          style={{ position: "fixed", ...at }}
        >
          <div className="menu-title">{heading}</div>
          {items(close)}
        </div>
      )}
    </>
  );
}

export interface BarTab {
  id: string;
  label: string;
}

export interface EditorToolbarProps {
  view: EditorView | null;
  tick?: number;
  onSaveBlock: (view: EditorView) => void;
  onSaveTemplate: (view: EditorView) => void;
  onMakeVar: (view: EditorView) => void;
  onAi: (view: EditorView) => void;
  hasPrompt: boolean;
  onSavePrompt: (kind: LibraryItemKind) => void;
  tabs: BarTab[];
  onPickTab: (id: string) => void;
  /** Absent while dictation cannot be started from here. */
  onSpeech?: () => void;
}

const FACES: Record<FormatKind, ReactNode> = {
  h1: "H1",
  h2: "H2",
  h3: "H3",
  bold: <span className="b">B</span>,
  italic: <span className="i">I</span>,
  ul: BAR_ICONS.ul,
  ol: "1.",
  quote: BAR_ICONS.quote,
  codeblock: BAR_ICONS.codeblock,
};

function Group({
  name,
  label,
  children,
}: {
  name: string;
  label: string;
  children: ReactNode;
}) {
  return (
    <div
      className="bar-group"
      role="group"
      data-group={name}
      aria-label={label}
    >
      {children}
    </div>
  );
}

/** Whether the selection cuts a variable; only the selected lines are read. */
function cutsVariable(state: EditorState, from: number, to: number): boolean {
  const start = state.doc.lineAt(from).from;
  const end = state.doc.lineAt(to).to;
  return selectionCutsVariable(
    state.sliceDoc(start, end),
    from - start,
    to - start,
  );
}

const Sep = () => <span className="bar-sep" aria-hidden="true" />;

export function EditorToolbar(props: EditorToolbarProps) {
  const t = useTranslate();
  const { view } = props;
  const state = view?.state;
  const german = currentLanguage() === "de";
  const sel = state?.selection.main;
  const selected = state && sel ? state.sliceDoc(sel.from, sel.to) : "";
  const inRef =
    state && sel
      ? referenceAround(state, sel.from, sel.to) !== undefined
      : false;
  const active = state ? activeFormatsIn(state) : new Set<FormatKind>();
  const ai = aiButtonMode(view);
  const ctrl = german ? "Strg" : "Ctrl";

  const run = (fn: (v: EditorView) => void) => () => view && fn(view);
  const history = (which: "undo" | "redo") => {
    const depth = state
      ? which === "undo"
        ? undoDepth(state)
        : redoDepth(state)
      : 0;
    return (
      <button
        className="act"
        data-act={which}
        title={`${t(which === "undo" ? "tb.undo" : "tb.redo")} (${ctrl}+${which === "undo" ? "Z" : "Y"})`}
        disabled={!view || depth === 0}
        onMouseDown={keep}
        onClick={() => {
          if (!view) return;
          (which === "undo" ? undo : redo)(view);
          view.focus();
        }}
      >
        {BAR_ICONS[which]}
      </button>
    );
  };

  return (
    <div
      className="editor-bar"
      role="toolbar"
      aria-label={t("tb.label")}
      data-bar="editor"
    >
      <Group name="history" label={t("tb.group.history")}>
        {history("undo")}
        {history("redo")}
      </Group>
      <Sep />
      <Group name="format" label={t("tb.group.format")}>
        {FORMAT_KINDS.map((kind) => {
          const ok = !!view && canFormat(view, kind);
          const text = t(`tb.${kind}`);
          const keys = shortcutLabel(kind, german);
          const tip = ok
            ? keys
              ? `${text} (${keys})`
              : text
            : `${text} – ${t("tb.locked")}`;
          const on = active.has(kind);
          return (
            <button
              key={kind}
              className={on ? "act on" : "act"}
              data-fmt={kind}
              title={tip}
              aria-pressed={on}
              disabled={!ok}
              onMouseDown={keep}
              onClick={() => view && applyFormat(view, kind)}
            >
              {FACES[kind]}
            </button>
          );
        })}
      </Group>
      {!inRef && (
        <>
          <Sep />
          {selected.trim() !== "" ? (
            <Group name="selection" label={t("tb.group.sel")}>
              <button
                className="act"
                data-act="saveBlock"
                title={t("sel.saveBlockHint")}
                onMouseDown={keep}
                onClick={run(props.onSaveBlock)}
              >
                {BAR_ICONS.block}
                <span className="lb">{t("tb.btnBlock")}</span>
              </button>
              <button
                className="act"
                data-act="saveTemplate"
                title={t("sel.saveTemplateHint")}
                onMouseDown={keep}
                onClick={run(props.onSaveTemplate)}
              >
                {BAR_ICONS.template}
                <span className="lb">{t("tb.btnTemplate")}</span>
              </button>
              {state &&
                sel &&
                !touchesAnchor(state, sel.from, sel.to) &&
                !cutsVariable(state, sel.from, sel.to) && (
                  <button
                    className="act"
                    data-act="makeVar"
                    title={t("tb.makeVarHint")}
                    onMouseDown={keep}
                    onClick={run(props.onMakeVar)}
                  >
                    {BAR_ICONS.variable}
                    <span className="lb">{t("tb.btnVar")}</span>
                  </button>
                )}
            </Group>
          ) : (
            <Group name="prompt" label={t("tb.group.prompt")}>
              <ToolbarMenu
                act="promptMenu"
                label={BAR_ICONS.library}
                tip={t("tb.toLibrary")}
                heading={t("tb.toLibrary")}
                disabled={!props.hasPrompt}
                items={(close) =>
                  (["snippet", "template"] as const).map((kind) => (
                    <button
                      key={kind}
                      role="menuitem"
                      data-item={
                        kind === "snippet" ? "promptBlock" : "promptTemplate"
                      }
                      onMouseDown={keep}
                      onClick={() => {
                        close();
                        props.onSavePrompt(kind);
                      }}
                    >
                      {t(
                        kind === "snippet"
                          ? "tb.promptBlockHint"
                          : "tb.promptTemplateHint",
                      )}
                    </button>
                  ))
                }
              />
              <ToolbarMenu
                act="tabRef"
                label={
                  <>
                    {BAR_ICONS.tab}
                    <span className="lb">{t("tb.tabRef")} ▾</span>
                  </>
                }
                tip={t("side.tabRefLabel")}
                heading={t("side.tabRefLabel")}
                items={(close) =>
                  props.tabs.length === 0 ? (
                    <div className="menu-empty">{t("side.tabRefNone")}</div>
                  ) : (
                    props.tabs.map((tab) => (
                      <button
                        key={tab.id}
                        role="menuitem"
                        data-tab={tab.id}
                        onMouseDown={keep}
                        onClick={() => {
                          close();
                          props.onPickTab(tab.id);
                        }}
                      >
                        {tab.label}
                      </button>
                    ))
                  )
                }
              />
            </Group>
          )}
          <Sep />
          <Group name="ai" label={t("ai.title")}>
            <button
              className="act"
              data-act="ai"
              data-ai="open"
              title={t(ai.tip)}
              disabled={!view}
              onMouseDown={keep}
              onClick={run(props.onAi)}
            >
              {BAR_ICONS.ai}
              <span className="lb">{t(ai.label)}</span>
            </button>
          </Group>
        </>
      )}
      <span className="bar-fill" />
      <Group name="speech" label={t("sp.title")}>
        <MicButton inRef={inRef} onSpeech={props.onSpeech} />
      </Group>
    </div>
  );
}

function MicButton({
  inRef,
  onSpeech,
}: {
  inRef: boolean;
  onSpeech?: () => void;
}) {
  const t = useTranslate();
  const { phase, level, secs, status, key } = useSpeechStore();
  const recording = phase === "recording";
  const busy = phase === "starting" || phase === "transcribing";
  const tip = recording
    ? t("sp.tipStop")
    : busy
      ? t("sp.tipBusy")
      : status && !status.installed
        ? t("sp.tipSetup")
        : t("sp.tipStart") + (key ? t("sp.keyHint", { key }) : "");
  return (
    <button
      className={`act mic${recording ? " rec" : ""}${phase === "transcribing" ? " busy" : ""}`}
      data-act="mic"
      data-speech="mic"
      data-phase={phase}
      title={tip}
      aria-pressed={recording}
      disabled={!onSpeech || busy || (phase === "idle" && inRef)}
      onMouseDown={keep}
      onClick={() => onSpeech?.()}
    >
      {BAR_ICONS.mic}
      {recording && (
        <>
          <span className="mic-meter" data-speech="meter">
            <span style={{ width: `${meterWidth(level)}%` }} />
          </span>
          <span className="mic-time" data-mic="time" data-speech="secs">
            {elapsedText(secs)}
          </span>
        </>
      )}
      {phase === "transcribing" && (
        <span className="tx" data-mic="busy">
          {t("sp.transcribing")}
        </span>
      )}
    </button>
  );
}
