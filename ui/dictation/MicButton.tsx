import type { EditorView } from "@codemirror/view";
import type { Anchor } from "../documents/model";
import { useTranslate } from "../texts";
import { insideLinkedBlock } from "./dictation";
import { useSpeechStore } from "./store";
import "./dictation.css";

export function meterWidth(level: number): number {
  return Math.min(100, Math.round(level * 140));
}

export function elapsedText(secs: number): string {
  const s = Math.floor(secs % 60);
  return `${Math.floor(secs / 60)}:${s < 10 ? "0" : ""}${s}`;
}

/** The editor toolbar's speech group: the microphone with its meter and timer. */
export function SpeechGroup(props: { view: EditorView | null; anchors: Anchor[]; onToggle: () => void }) {
  const t = useTranslate();
  const { phase, level, secs, status, key } = useSpeechStore();
  const sel = props.view?.state.selection.main;
  const locked = sel ? insideLinkedBlock(props.anchors, sel.from, sel.to) : false;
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
    <div className="toolbar-group speech-group" role="group" aria-label={t("sp.title")}>
      <button
        className={`icon mic${recording ? " recording" : ""}${phase === "transcribing" ? " busy" : ""}`}
        data-speech="mic"
        data-phase={phase}
        aria-label={t("sp.title")}
        aria-pressed={recording}
        title={tip}
        disabled={busy || (phase === "idle" && locked)}
        onMouseDown={(e) => e.preventDefault()}
        onClick={props.onToggle}
      >
        <svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true">
          <path
            fill="currentColor"
            d="M12 14a3 3 0 0 0 3-3V5a3 3 0 0 0-6 0v6a3 3 0 0 0 3 3zm5-3a5 5 0 0 1-10 0H5a7 7 0 0 0 6 6.9V21h2v-3.1a7 7 0 0 0 6-6.9h-2z"
          />
        </svg>
      </button>
      {recording && (
        <>
          <span className="meter" data-speech="meter">
            <span style={{ width: `${meterWidth(level)}%` }} />
          </span>
          <span className="elapsed" data-speech="secs">
            {elapsedText(secs)}
          </span>
        </>
      )}
      {phase === "transcribing" && <span className="hint">{t("sp.transcribing")}</span>}
    </div>
  );
}
