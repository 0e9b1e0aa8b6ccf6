import { useEffect, useMemo, useRef, useState } from "react";
import { backend } from "../platform/backend";
import { useSteadyTop } from "../platform/Dialog";
import { DiffView } from "../share/DiffView";
import { currentLanguage, useTranslate } from "../platform/texts";
import {
  buildAiMessages,
  checkPlaceholders,
  checkVariables,
  cleanAiAnswer,
  presetInstruction,
  PRESET_ORDER,
  type AiMode,
  type AiSource,
  type Preset,
} from "./requestTexts";
import {
  aiErrorKey,
  aiFailure,
  chatApiOf,
  isAiConfigured,
  isCloudProvider,
  isLocalAddress,
  loadAiKey,
  PROVIDER_INFO,
  urlHost,
  useAiSettings,
} from "./settings";
import { countVariables, estimateTokens, listVariables } from "../editor/variables";
import "./ai.css";

export interface AiDialogProps {
  mode: AiMode;
  scope: "selection" | "all" | "cursor";
  source: AiSource | null;
  stale: () => boolean;
  onAccept: (answer: string) => void;
  onClose: () => void;
  onOpenSettings: () => void;
}

type Phase = "form" | "run" | "result" | "error";

/** One send: "stopped" once the user ended it, "finished" once the service ended it. */
interface Run {
  state: "live" | "stopped" | "finished";
  cancel: (() => void) | null;
}

const isLive = (r: Run) => r.state === "live";

function endRun(run: { current: Run | null }) {
  const r = run.current;
  run.current = null;
  if (!r || r.state !== "live") return;
  r.state = "stopped";
  r.cancel?.();
}

export function AiDialog({ mode, scope, source, stale, onAccept, onClose, onOpenSettings }: AiDialogProps) {
  const t = useTranslate();
  const settings = useAiSettings();
  const cloud = isCloudProvider(settings.provider);
  const [keyState, setKeyState] = useState<"unknown" | "present" | "absent">(cloud ? "unknown" : "present");
  const [phase, setPhase] = useState<Phase>("form");
  const [preset, setPreset] = useState<Preset>("clearer");
  const [custom, setCustom] = useState("");
  const [request, setRequest] = useState("");
  const [streamed, setStreamed] = useState("");
  const [error, setError] = useState<{ kind: string; message: string } | null>(null);
  const run = useRef<Run | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useSteadyTop(box);

  useEffect(() => {
    if (!cloud) return;
    let live = true;
    // Never rejects: a key that cannot be read counts as none.
    void loadAiKey(settings.provider).then((k) => live && setKeyState(k ? "present" : "absent"));
    return () => {
      live = false;
    };
  }, [cloud, settings.provider]);

  // A running chat never outlives the dialog.
  useEffect(() => () => endRun(run), []);

  const close = () => {
    endRun(run);
    onClose();
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        close();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const usable = isAiConfigured(settings) && keyState !== "absent";
  const instruction = mode === "generate" ? request.trim() : presetInstruction(preset, custom);
  const sent = source?.sent ?? "";
  const tokens = estimateTokens(sent + instruction);
  const canSend =
    usable && keyState !== "unknown" && instruction !== "" && (mode === "generate" || sent.trim() !== "");
  const vars = mode === "improve" ? listVariables(sent) : [];
  const providerName = PROVIDER_INFO[settings.provider].name;
  const host = urlHost(settings.url);

  const errorText = (e: { kind: string; message: string }) =>
    t(aiErrorKey(e.kind), { host, model: settings.model, detail: e.message });

  async function send() {
    endRun(run);
    const mine: Run = { state: "live", cancel: null };
    run.current = mine;
    setStreamed("");
    setError(null);
    setPhase("run");
    const key = await loadAiKey(settings.provider);
    if (!isLive(mine)) return;
    const messages = buildAiMessages(
      mode,
      instruction,
      sent,
      (source?.held.length ?? 0) > 0,
      countVariables(sent).length > 0,
    );
    const finish = () => {
      mine.state = "finished";
      if (run.current === mine) run.current = null;
    };
    let chat: { cancel: () => void };
    try {
      chat = await backend.aiChat(
        {
          base_url: settings.url.trim(),
          api_key: key,
          model: settings.model.trim(),
          messages,
          api: chatApiOf(settings.provider),
        },
        (e) => {
          if (!isLive(mine)) return;
          if (e.type === "chunk") setStreamed((s) => s + (e.text ?? ""));
          else if (e.type === "done") {
            finish();
            setPhase("result");
          } else {
            finish();
            setError(aiFailure(e));
            setPhase("error");
          }
        },
      );
    } catch (e) {
      if (!isLive(mine)) return;
      finish();
      setError(aiFailure(e));
      setPhase("error");
      return;
    }
    // Ended while the start was under way: the native side learns it only now that the chat exists.
    if (mine.state === "stopped") chat.cancel();
    else if (mine.state === "live") mine.cancel = chat.cancel;
  }

  function stop() {
    endRun(run);
    setPhase("form");
  }

  const answer = useMemo(
    () => (mode === "generate" ? streamed.trim() : cleanAiAnswer(streamed, source?.original ?? "")),
    [mode, streamed, source],
  );
  const blocker = useMemo(() => {
    if (phase !== "result") return null;
    if (answer.trim() === "") return t("ai.emptyResult");
    if (stale()) return t("ai.stale");
    if (source) {
      const p = checkPlaceholders(answer, source.held.map((h) => h.placeholder));
      if (p) return t(`ai.problem.${p.problem}`, { ph: p.placeholder });
    }
    if (mode === "improve") {
      const v = checkVariables(sent, answer);
      if (v) return t("ai.problem.var", { var: `{{${v}}}` });
    }
    return null;
  }, [phase, answer, stale, source, mode, sent, t]);
  const unchanged = mode === "improve" && answer === sent;

  const title =
    t("ai.title") +
    ": " +
    t(mode === "generate" ? "ai.dlg.generate" : scope === "selection" ? "ai.dlg.improveSel" : "ai.dlg.improveAll");
  const local = isLocalAddress(settings.url);
  const target = local
    ? t("ai.targetLocal", { provider: settings.provider === "custom" ? host : providerName })
    : t("ai.targetRemote", { host: cloud ? `${providerName} (${host})` : host });

  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="dialog ai-dialog" role="dialog" aria-label={title} data-dialog="ai" ref={box}>
        <div className="dialog-head">
          <h2>{title}</h2>
          <button className="icon" onClick={close} aria-label={t("common.cancel")}>
            ×
          </button>
        </div>
        {!usable ? (
          <>
            <p className="ai-note">
              {isAiConfigured(settings) && cloud && keyState === "absent"
                ? t("ai.noKey", { name: providerName })
                : t("ai.notSet")}
            </p>
            <div className="dialog-actions">
              <button onClick={close}>{t("common.cancel")}</button>
              <button className="primary" onClick={onOpenSettings}>
                {t("ai.openSettings")}
              </button>
            </div>
          </>
        ) : phase === "run" ? (
          <>
            <p className="ai-running">{t("ai.running")}</p>
            <pre className="ai-pre" data-ai="stream">
              {streamed}
            </pre>
            <div className="dialog-actions">
              <button onClick={stop}>{t("ai.stop")}</button>
            </div>
          </>
        ) : phase === "result" ? (
          <>
            <label>{t("ai.result")}</label>
            {mode === "generate" ? (
              <pre className="ai-pre" data-ai="result">
                {answer}
              </pre>
            ) : unchanged ? (
              <p className="ai-note">{t("ai.noChange")}</p>
            ) : (
              <DiffView before={sent} after={answer} />
            )}
            {blocker && <div className="ai-error" role="alert">{blocker}</div>}
            <div className="dialog-actions">
              <button onClick={close}>{t("ai.discard")}</button>
              <button onClick={() => setPhase("form")}>{t("ai.retry")}</button>
              <button className="primary" disabled={!!blocker || unchanged} onClick={() => onAccept(answer)}>
                {t("ai.accept")}
              </button>
            </div>
          </>
        ) : (
          <>
            <div className={`ai-target${local ? "" : " remote"}`}>{target}</div>
            <div className="ai-model">{t("ai.modelIs", { model: settings.model })}</div>
            {cloud && <p className="ai-note">{t("ai.costNote", { name: providerName })}</p>}
            {mode === "generate" ? (
              <>
                <label>{t("ai.genLabel")}</label>
                <textarea rows={3} value={request} placeholder={t("ai.genPh")} onChange={(e) => setRequest(e.target.value)} autoFocus />
              </>
            ) : (
              <>
                <label>{t("ai.instruction")}</label>
                <div className="ai-presets">
                  {PRESET_ORDER.map((p) => (
                    <button key={p} className={p === preset ? "active" : ""} onClick={() => setPreset(p)}>
                      {t(`ai.preset.${p}`)}
                    </button>
                  ))}
                </div>
                {preset === "custom" && (
                  <textarea rows={2} value={custom} placeholder={t("ai.customPh")} onChange={(e) => setCustom(e.target.value)} autoFocus />
                )}
                <label>
                  {t("ai.sentLabel")} ({t("ai.size", { tokens: tokens.toLocaleString(currentLanguage()) })})
                </label>
                <pre className="ai-pre" data-ai="sent">
                  {sent}
                </pre>
                {source && source.held.length > 0 && (
                  <div className="ai-held">
                    {t("ai.heldNote")}
                    <ul>
                      {source.held.map((h) => (
                        <li key={h.anchor.id}>
                          {h.placeholder}
                          {h.kind === "block" ? ` · v${h.rev}` : ""}
                        </li>
                      ))}
                    </ul>
                  </div>
                )}
                {vars.length > 0 && (
                  <p className="ai-note">{t("ai.varsNote", { vars: vars.map((v) => `{{${v}}}`).join(", ") })}</p>
                )}
              </>
            )}
            {tokens > 8000 && <div className="ai-warn">{t("ai.sizeWarn", { tokens: tokens.toLocaleString(currentLanguage()) })}</div>}
            {phase === "error" && error && <div className="ai-error" role="alert">{errorText(error)}</div>}
            <div className="dialog-actions">
              <button onClick={close}>{t("common.cancel")}</button>
              <button className="primary" disabled={!canSend} onClick={send} data-ai="send">
                {t("ai.send")}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
