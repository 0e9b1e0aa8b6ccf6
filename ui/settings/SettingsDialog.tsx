import { AiSettingsTab } from "../ai/AiSettingsTab";
import { SpeechSettingsTab } from "../dictation/SpeechSettingsTab";
import { QuickSettingsPanel } from "../quick/QuickSettingsPanel";
import { SyncSettingsPanel } from "../sync/SyncSettingsPanel";
import { Dialog } from "../shell/Dialog";
import { useEffect, useRef, type CSSProperties } from "react";
import { useThemeStore, type ThemeSetting } from "../editor/theme";
import {
  languageNames,
  supportedLanguages,
  useLangStore,
  useTranslate,
  type LanguageSetting,
} from "../texts";

interface Option<T extends string> {
  value: T;
  label: string;
  style?: CSSProperties;
}

export function SettingChoice<T extends string>(props: {
  id: string;
  name: string;
  hint?: string;
  value: T;
  options: Option<T>[];
  onPick: (value: T) => void;
  stack?: boolean;
}) {
  const nameId = `setting-${props.id}`;
  return (
    <div className={props.stack ? "setting-row stack" : "setting-row"}>
      <div className="setting-text">
        <div className="setting-name" id={nameId}>
          {props.name}
        </div>
        {props.hint && <div className="setting-hint">{props.hint}</div>}
      </div>
      <div
        className="seg setting-seg"
        role="radiogroup"
        aria-labelledby={nameId}
        data-setting={props.id}
      >
        {props.options.map((option) => (
          <button
            key={option.value}
            role="radio"
            aria-checked={option.value === props.value}
            className={option.value === props.value ? "on" : undefined}
            style={option.style}
            data-value={option.value}
            onClick={() => props.onPick(option.value)}
          >
            {option.label}
          </button>
        ))}
      </div>
    </div>
  );
}

// For now only the general choices of language and appearance.
export function SettingsDialog({ onClose }: { onClose: () => void }) {
  const t = useTranslate();
  const lang = useLangStore();
  const theme = useThemeStore();
  const aiPanel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    // The section last asked for (the AI dialog asks for "ai") is brought into view.
    let asked: string | null = null;
    try {
      asked = localStorage.getItem("vl.settingsTab");
    } catch {
      /* no stored section */
    }
    if (asked === "ai") aiPanel.current?.scrollIntoView();
  }, []);

  return (
    <Dialog kind="settings" title={t("settings.title")} onClose={onClose}>
      <div className="dialog-body" data-settings-panel="general">
        <SettingChoice<LanguageSetting>
          id="language"
          stack
          name={t("settings.language")}
          hint={t("settings.languageHint")}
          value={lang.setting}
          options={[
            { value: "auto", label: t("settings.autoShort") },
            ...supportedLanguages.map((code) => ({
              value: code,
              label: languageNames[code],
            })),
          ]}
          onPick={lang.setSetting}
        />
        <SettingChoice<ThemeSetting>
          id="theme"
          name={t("settings.theme")}
          hint={t("settings.themeHint")}
          value={theme.setting}
          options={[
            { value: "auto", label: t("settings.autoShort") },
            { value: "light", label: t("settings.themeLight") },
            { value: "dark", label: t("settings.themeDark") },
          ]}
          onPick={theme.setSetting}
        />
      </div>
      <div className="dialog-body" data-settings-panel="ai" ref={aiPanel}>
        <h3>{t("ai.title")}</h3>
        <AiSettingsTab />
      </div>
      <div className="dialog-body" data-settings-panel="speech">
        <h3>{t("settings.tabSpeech")}</h3>
        <SpeechSettingsTab />
      </div>
      <div className="dialog-body" data-settings-panel="quick">
        <h3>{t("tray.quick")}</h3>
        <QuickSettingsPanel />
      </div>
      <div className="dialog-body" data-settings-panel="sync">
        <h3>{t("sync.section")}</h3>
        <SyncSettingsPanel />
      </div>
    </Dialog>
  );
}
