export {
  detectLanguage,
  isLanguage,
  languageNames,
  readLanguageSetting,
  resolveLanguage,
  supportedLanguages,
  useLangStore,
  type Language,
  type LanguageSetting,
} from "./language";
export { tableText, textTables, type TextKey, type TextTable } from "./textTables";
export {
  currentLanguage,
  fillPlaceholders,
  translate,
  useTranslate,
  type TextParams,
} from "./translate";
