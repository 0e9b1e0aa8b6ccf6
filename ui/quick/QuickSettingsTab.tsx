import { useEffect, useState } from "react";
import { useTranslate, type TextKey } from "../platform/texts";
import { captureShortcut, DEFAULT_SHORTCUT, useQuickSettings } from "./settings";
import "./quick.css";

function Check(props: { id: string; name: string; hint?: string; on: boolean; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="setting-row quick-check">
      <span className="setting-text">
        <span className="setting-name">{props.name}</span>
        {props.hint && <span className="setting-hint">{props.hint}</span>}
      </span>
      <input
        type="checkbox"
        data-setting={props.id}
        checked={props.on}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.checked)}
      />
    </label>
  );
}

/** The quick-access section of the settings dialog. */
export function QuickSettingsTab() {
  const t = useTranslate();
  const s = useQuickSettings();
  const [capturing, setCapturing] = useState(false);
  const [message, setMessage] = useState<TextKey | null>(null);

  useEffect(() => {
    if (!capturing) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === "Escape") {
        setCapturing(false);
        setMessage(null);
        return;
      }
      const got = captureShortcut(e);
      if (got.kind === "pending") return;
      if (got.kind === "refused") {
        setMessage(got.reason === "mod" ? "settings.quickNeedMod" : "settings.quickInvalid");
        return;
      }
      setCapturing(false);
      setMessage(null);
      void s.set({ shortcut: got.text });
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [capturing, s.set]);

  const statusText = message
    ? t(message)
    : s.status === "taken"
      ? t("settings.quickTaken")
      : s.status === "invalid"
        ? t("settings.quickInvalid")
        : s.status === "unavailable"
          ? t("settings.quickUnavailable")
          : s.status === "ok"
            ? t("settings.quickActive", { key: s.shortcut })
            : "";
  const statusError = !!message || s.status === "taken" || s.status === "invalid";
  const pasteDisabled = s.status !== "unavailable" && !s.pasteSupported;

  return (
    <div className="quick-settings" data-setting="quick">
      <Check
        id="quickOn"
        name={t("settings.quickOn")}
        hint={t("settings.quickOnHint")}
        on={s.enabled}
        onChange={(on) => void s.set({ enabled: on })}
      />
      {s.enabled && (
        <>
          <div className="setting-row">
            <span className="setting-text">
              <span className="setting-name" data-setting="quickKey">
                {t("settings.quickKey")}: {capturing ? t("settings.quickPress") : s.shortcut}
              </span>
              {statusText && (
                <span role="status" className={statusError ? "setting-hint quick-status error" : "setting-hint quick-status"}>
                  {statusText}
                </span>
              )}
            </span>
            <span className="quick-key-buttons">
              <button
                data-action="quick-change"
                onClick={() => {
                  setMessage(null);
                  setCapturing(!capturing);
                }}
              >
                {t("settings.quickChange")}
              </button>
              {s.shortcut !== DEFAULT_SHORTCUT && (
                <button
                  data-action="quick-default"
                  onClick={() => {
                    setCapturing(false);
                    void s.set({ shortcut: DEFAULT_SHORTCUT, chosen: false });
                  }}
                >
                  {t("settings.quickDefault")}
                </button>
              )}
            </span>
          </div>
        </>
      )}
      <Check
        id="quickBackground"
        name={t("settings.quickBackground")}
        hint={t("settings.quickBackgroundHint")}
        on={s.background}
        onChange={(on) => void s.set({ background: on })}
      />
      <Check
        id="quickPaste"
        name={t("settings.quickPaste")}
        hint={pasteDisabled ? t("settings.quickPasteLinux") : t("settings.quickPasteHint")}
        on={s.autopaste}
        disabled={pasteDisabled}
        onChange={(on) => void s.set({ autopaste: on })}
      />
    </div>
  );
}
