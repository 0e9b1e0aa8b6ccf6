import { useState, type ComponentType, type CSSProperties } from "react";
import { AiSettingsTab } from "../ai/AiSettingsTab";
import { SpeechSettingsTab } from "../dictation/SpeechSettingsTab";
import { QuickSettingsTab } from "../quick/QuickSettingsTab";
import { SyncSettingsPanel } from "../sync/SyncSettingsPanel";
import { Dialog } from "../platform/Dialog";
import {
  darkSchemes,
  editorFonts,
  lightSchemes,
  lineHeights,
  MAX_FONT_SIZE,
  MIN_FONT_SIZE,
  useEditorSettings,
  type DarkScheme,
  type EditorFont,
  type LightScheme,
  type LineHeight,
} from "../editor/settings";
import { useThemeStore, type ThemeSetting } from "../editor/theme";
import { useUpdateStore } from "../updates/store";
import {
  languageNames,
  supportedLanguages,
  useLangStore,
  useTranslate,
  type LanguageSetting,
} from "../platform/texts";
import {
  pickSection,
  readSettingsTab,
  settingsSections,
  writeSettingsTab,
  type SettingsSectionId,
} from "./sections";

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

function GeneralSection() {
  const t = useTranslate();
  const lang = useLangStore();
  const theme = useThemeStore();
  const auto = useUpdateStore((s) => s.auto);
  return (
    <>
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
      <div className="setting-row stack" data-setting="autoUpdate">
        <div className="setting-text">
          <div className="setting-name">{t("settings.autoUpdate")}</div>
          <div className="setting-hint">{t("settings.autoUpdateHint")}</div>
        </div>
        <div className="setting-checks">
          <label>
            <input
              type="checkbox"
              checked={auto}
              onChange={(e) =>
                useUpdateStore.getState().setAuto(e.currentTarget.checked)
              }
            />
            {t("settings.autoUpdateOn")}
          </label>
        </div>
      </div>
    </>
  );
}

const fontLabels: Record<EditorFont, string> = {
  system: "settings.fontSystem",
  sans: "settings.fontSans",
  serif: "settings.fontSerif",
  jetbrains: "settings.fontJetbrains",
};
const lineHeightLabels: Record<LineHeight, string> = {
  compact: "settings.lhCompact",
  normal: "settings.lhNormal",
  relaxed: "settings.lhRelaxed",
};
const darkLabels: Record<DarkScheme, string> = {
  oneDark: "settings.sOneDark",
  dracula: "settings.sDracula",
  nord: "settings.sNord",
  githubDark: "settings.sGithubDark",
};
const lightLabels: Record<LightScheme, string> = {
  light: "settings.sDefault",
  githubLight: "settings.sGithubLight",
  solarizedLight: "settings.sSolarizedLight",
};

const keysOf = <T extends object>(o: T) =>
  Object.keys(o) as (keyof T & string)[];

function options<T extends string>(
  values: readonly T[],
  labels: Record<T, string>,
  t: (key: string) => string,
  style?: (value: T) => CSSProperties,
): Option<T>[] {
  return values.map((value) => ({
    value,
    label: t(labels[value]),
    style: style?.(value),
  }));
}

function EditorSection() {
  const t = useTranslate();
  const s = useEditorSettings();
  return (
    <>
      <SettingChoice<EditorFont>
        id="font"
        stack
        name={t("settings.font")}
        value={s.font}
        options={options(keysOf(editorFonts), fontLabels, t, (font) => ({
          fontFamily: editorFonts[font],
        }))}
        onPick={(font) => s.set({ font })}
      />
      <div className="setting-row">
        <div className="setting-text">
          <div className="setting-name">{t("settings.size")}</div>
          <div className="setting-hint">{t("settings.sizeHint")}</div>
        </div>
        <div className="stepper" data-setting="size">
          <button
            title={t("settings.sizeSmaller")}
            aria-label={t("settings.sizeSmaller")}
            disabled={s.size <= MIN_FONT_SIZE}
            data-step="down"
            onClick={() => s.zoom(-1)}
          >
            −
          </button>
          <span aria-live="polite" data-size="">
            {s.size} px
          </span>
          <button
            title={t("settings.sizeLarger")}
            aria-label={t("settings.sizeLarger")}
            disabled={s.size >= MAX_FONT_SIZE}
            data-step="up"
            onClick={() => s.zoom(1)}
          >
            +
          </button>
          <button data-step="reset" onClick={() => s.zoomReset()}>
            {t("settings.sizeReset")}
          </button>
        </div>
      </div>
      <SettingChoice<LineHeight>
        id="lineHeight"
        name={t("settings.lineHeight")}
        value={s.lineHeight}
        options={options(keysOf(lineHeights), lineHeightLabels, t)}
        onPick={(lineHeight) => s.set({ lineHeight })}
      />
      <div className="setting-row">
        <div className="setting-checks" data-setting="display">
          <label>
            <input
              type="checkbox"
              checked={s.wrap}
              data-value="wrap"
              onChange={(e) => s.set({ wrap: e.currentTarget.checked })}
            />
            {t("settings.wrap")}
          </label>
          <label>
            <input
              type="checkbox"
              checked={s.lineNumbers}
              data-value="lineNumbers"
              onChange={(e) => s.set({ lineNumbers: e.currentTarget.checked })}
            />
            {t("settings.lineNumbers")}
          </label>
        </div>
      </div>
      <SettingChoice<DarkScheme>
        id="schemeDark"
        stack
        name={t("settings.schemeDark")}
        value={s.schemeDark}
        options={options(darkSchemes, darkLabels, t)}
        onPick={(schemeDark) => s.set({ schemeDark })}
      />
      <SettingChoice<LightScheme>
        id="schemeLight"
        stack
        name={t("settings.schemeLight")}
        value={s.schemeLight}
        options={options(lightSchemes, lightLabels, t)}
        onPick={(schemeLight) => s.set({ schemeLight })}
      />
    </>
  );
}

/** Each section's content; a feature that is not built has no entry, and its tab is not shown. */
export const settingsPanels: Partial<Record<SettingsSectionId, ComponentType>> =
  {
    general: GeneralSection,
    editor: EditorSection,
    ai: AiSettingsTab,
    speech: SpeechSettingsTab,
    quick: QuickSettingsTab,
    sync: SyncSettingsPanel,
  };

export function SettingsDialog({ onClose }: { onClose: () => void }) {
  const t = useTranslate();
  const shown = settingsSections.filter(({ id }) => settingsPanels[id]);
  const [current, setCurrent] = useState(() =>
    pickSection(
      readSettingsTab(),
      shown.map(({ id }) => id),
    ),
  );
  const Panel = settingsPanels[current] ?? GeneralSection;
  const choose = (id: SettingsSectionId) => {
    setCurrent(id);
    writeSettingsTab(id);
  };

  return (
    <Dialog kind="settings" title={t("settings.title")} onClose={onClose}>
      <div className="team-tabs settings-tabs" role="tablist">
        {shown.map(({ id, label }) => (
          <button
            key={id}
            role="tab"
            id={`settings-tab-${id}`}
            aria-selected={id === current}
            aria-controls="settings-panel"
            className={id === current ? "on" : undefined}
            data-settings-tab={id}
            onClick={() => choose(id)}
          >
            {t(label)}
          </button>
        ))}
      </div>
      <div
        className="dialog-body"
        role="tabpanel"
        id="settings-panel"
        aria-labelledby={`settings-tab-${current}`}
        data-settings-panel={current}
      >
        <Panel />
      </div>
    </Dialog>
  );
}
