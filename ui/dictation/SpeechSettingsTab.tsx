import { useEffect, useState } from "react";
import { backend } from "../platform/backend";
import { currentLanguage, useTranslate } from "../platform/texts";
import { chooseModelsFolder } from "./SpeechSetupDialog";
import {
  formatBytes,
  isValidDictationKey,
  keyCombo,
  modelFileProblem,
  MOUSE_BUTTONS,
  RECOGNITION_LANGUAGES,
} from "./settings";
import { useSpeechStore } from "./store";
import "./dictation.css";

type Capture = "none" | "key" | "mouse";

function languageName(code: string, lang: string): string {
  try {
    return new Intl.DisplayNames([lang], { type: "language" }).of(code) ?? code;
  } catch {
    return code;
  }
}

/** While capturing, the next press is the new choice; Escape leaves it as it was. */
export function captureStep(
  capture: Capture,
  e: { type: "key"; event: KeyboardEvent } | { type: "mouse"; button: number },
): { end: boolean; key?: string; mouse?: number; message?: "sp.set.keyNeedsMod" | "" } | null {
  if (e.type === "key") {
    if (e.event.key === "Escape") return { end: true, message: "" };
    if (capture !== "key") return null;
    const combo = keyCombo(e.event);
    if (combo === null) return null;
    if (!isValidDictationKey(combo)) return { end: false, message: "sp.set.keyNeedsMod" };
    return { end: true, key: combo, message: "" };
  }
  if (capture === "mouse" && MOUSE_BUTTONS[e.button]) return { end: true, mouse: e.button };
  return null;
}

export function SpeechSettingsTab() {
  const t = useTranslate();
  const s = useSpeechStore();
  const lang = currentLanguage();
  const [devices, setDevices] = useState<string[]>([]);
  const [capture, setCapture] = useState<Capture>("none");
  const [message, setMessage] = useState("");

  useEffect(() => {
    let live = true;
    void useSpeechStore.getState().refresh();
    void backend.speechDevices().then((list) => live && setDevices(list));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (capture === "none") return;
    const apply = (r: ReturnType<typeof captureStep>) => {
      if (!r) return;
      if (r.message !== undefined) setMessage(r.message ? t(r.message) : "");
      if (r.key !== undefined) useSpeechStore.getState().set({ key: r.key });
      if (r.mouse !== undefined) useSpeechStore.getState().set({ mouse: r.mouse });
      if (r.end) setCapture("none");
    };
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      apply(captureStep(capture, { type: "key", event: e }));
    };
    const onMouse = (e: MouseEvent) => {
      if (capture !== "mouse" || !MOUSE_BUTTONS[e.button]) return;
      e.preventDefault();
      e.stopPropagation();
      apply(captureStep(capture, { type: "mouse", button: e.button }));
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("mousedown", onMouse, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("mousedown", onMouse, true);
    };
  }, [capture, t]);

  const toggleCapture = (kind: Capture) => {
    setMessage("");
    setCapture((c) => (c === kind ? "none" : kind));
  };

  const remove = async () => {
    const size = formatBytes(s.status?.model_bytes ?? 0, lang);
    const yes = await backend
      .ask(t(s.status?.download === false ? "sp.set.removeAskManual" : "sp.set.removeAsk", { size }), {
        title: t("sp.set.remove"),
        kind: "warning",
        okLabel: t("sp.set.remove"),
        cancelLabel: t("common.cancel"),
      })
      .catch(() => false);
    if (!yes) return;
    await backend.speechRemove(s.dir).catch(() => {});
    await useSpeechStore.getState().refresh();
  };

  const installed = !!s.status?.installed;
  const problem = modelFileProblem(t, lang, s.status);
  return (
    <div className="settings-section speech-settings" data-setting="speech">
      <p className="hint" data-speech="intro">
        {t(s.status?.download === false ? "sp.set.introManual" : "sp.set.intro")}
      </p>
      <div className="setting-row stack">
        <div className="setting-text">
          <div className="setting-name">{t("sp.set.model")}</div>
          <div
            className={`setting-hint${problem && !installed ? " speech-error" : ""}`}
            data-speech="model-state"
            data-state={s.status?.state}
          >
            {installed
              ? t("sp.set.installed", { size: formatBytes(s.status!.model_bytes, lang) })
              : (problem ?? t("sp.set.missing"))}
          </div>
          <div className="setting-hint">
            {t("sp.set.dir")}: {s.status?.dir ?? ""}
          </div>
        </div>
        <div className="row">
          <button onClick={() => s.openSetup(true)}>{t("sp.set.setup")}</button>
          <button onClick={() => void chooseModelsFolder()}>{t("sp.setup.choose")}</button>
          {installed && (
            <button data-speech="remove" onClick={() => void remove()}>
              {t("sp.set.remove")}
            </button>
          )}
        </div>
      </div>
      <label className="setting-row">
        <span className="setting-name">{t("sp.set.language")}</span>
        <select value={s.language} onChange={(e) => s.set({ language: e.target.value })}>
          <option value="">{t("sp.set.langApp", { lang: languageName(lang, lang) })}</option>
          {RECOGNITION_LANGUAGES.map((code) => (
            <option key={code} value={code}>
              {languageName(code, lang)}
            </option>
          ))}
        </select>
      </label>
      <label className="setting-row">
        <span className="setting-name">{t("sp.set.device")}</span>
        <select value={s.device} onChange={(e) => s.set({ device: e.target.value })}>
          <option value="">{t("sp.set.deviceDefault")}</option>
          {devices.map((d) => (
            <option key={d} value={d}>
              {d}
            </option>
          ))}
        </select>
      </label>
      <div className="setting-row">
        <span className="setting-name">{t("sp.set.key")}</span>
        <div className="row">
          <b data-speech="key">{capture === "key" ? t("sp.set.press") : s.key || t("sp.set.none")}</b>
          <button data-speech="change-key" onClick={() => toggleCapture("key")}>
            {t("sp.set.change")}
          </button>
          {s.key && (
            <button
              onClick={() => {
                setCapture("none");
                s.set({ key: "" });
              }}
            >
              {t("sp.set.clear")}
            </button>
          )}
        </div>
      </div>
      <div className="setting-row">
        <div className="setting-text">
          <div className="setting-name">{t("sp.set.mouse")}</div>
          <div className="setting-hint">{t("sp.set.mouseHint")}</div>
        </div>
        <div className="row">
          <b data-speech="mouse">
            {capture === "mouse"
              ? t("sp.set.pressMouse")
              : s.mouse
                ? t(MOUSE_BUTTONS[s.mouse])
                : t("sp.set.none")}
          </b>
          <button data-speech="change-mouse" onClick={() => toggleCapture("mouse")}>
            {t("sp.set.change")}
          </button>
          {s.mouse !== 0 && (
            <button
              onClick={() => {
                setCapture("none");
                s.set({ mouse: 0 });
              }}
            >
              {t("sp.set.clear")}
            </button>
          )}
        </div>
      </div>
      {message && (
        <div className="speech-error" role="status">
          {message}
        </div>
      )}
      <div className="setting-row" role="radiogroup" aria-label={t("sp.set.mode")}>
        <span className="setting-name">{t("sp.set.mode")}</span>
        <div className="row">
          {(["toggle", "hold"] as const).map((m) => (
            <label key={m}>
              <input type="radio" name="speech-mode" checked={s.mode === m} onChange={() => s.set({ mode: m })} />
              {t(m === "toggle" ? "sp.set.modeToggle" : "sp.set.modeHold")}
            </label>
          ))}
        </div>
      </div>
      <label className="setting-row">
        <input type="checkbox" checked={s.sound} onChange={(e) => s.set({ sound: e.target.checked })} />
        {t("sp.set.sound")}
      </label>
      <p className="hint">{t("sp.set.license")}</p>
    </div>
  );
}
