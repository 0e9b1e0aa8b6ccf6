import { create } from "zustand";
import { defineSetting } from "../settings";

export const supportedLanguages = ["de", "en", "fr", "es", "it"] as const;
export type Language = (typeof supportedLanguages)[number];
export type LanguageSetting = "auto" | Language;

/** Each language under its own name, the same in every interface language. */
export const languageNames: Record<Language, string> = {
  de: "Deutsch",
  en: "English",
  fr: "Français",
  es: "Español",
  it: "Italiano",
};

export function isLanguage(value: unknown): value is Language {
  return (
    typeof value === "string" &&
    (supportedLanguages as readonly string[]).includes(value)
  );
}

/** Anything else stored, or unreadable storage, counts as no choice. */
const languageSetting = defineSetting<LanguageSetting>("lang", {
  parse: (stored) => (stored === "auto" || isLanguage(stored) ? stored : "auto"),
  format: (value) => value,
});

/** The system's language; English when it is unknown or unsupported. */
export function detectLanguage(): Language {
  try {
    const tag = navigator.language || "en";
    const code = tag.toLowerCase().slice(0, 2);
    return isLanguage(code) ? code : "en";
  } catch {
    return "en";
  }
}

export function readLanguageSetting(): LanguageSetting {
  return languageSetting.read();
}

/** "auto" is detected afresh on every call. */
export function resolveLanguage(setting: LanguageSetting): Language {
  return isLanguage(setting) ? setting : detectLanguage();
}

function applyRootLang(lang: Language): void {
  try {
    document.documentElement.lang = lang;
  } catch {
    // Without a document there is nothing to mark.
  }
}

export interface LangState {
  setting: LanguageSetting;
  lang: Language;
  setSetting: (setting: LanguageSetting) => void;
}

const initialSetting = readLanguageSetting();
const initialLang = resolveLanguage(initialSetting);
applyRootLang(initialLang);

export const useLangStore = create<LangState>()((set) => ({
  setting: initialSetting,
  lang: initialLang,
  setSetting: (setting) => {
    languageSetting.write(setting);
    const lang = resolveLanguage(setting);
    applyRootLang(lang);
    set({ setting, lang });
  },
}));
