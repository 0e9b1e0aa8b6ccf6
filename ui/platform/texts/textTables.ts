import { de } from "./tables/de";
import { en } from "./tables/en";
import { es } from "./tables/es";
import { fr } from "./tables/fr";
import { it } from "./tables/it";
import type { Language } from "./language";

export type TextKey = keyof typeof de;
export type TextTable = Record<TextKey, string>;

export const textTables: Record<Language, TextTable> = { de, en, fr, es, it };
