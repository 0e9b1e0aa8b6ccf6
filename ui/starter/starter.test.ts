import { describe, expect, it } from "vitest";
import { starterPack, type StarterPackId } from "../documents/starter";
import { listVariables } from "../editor/variables";
import { supportedLanguages, type Language } from "../platform/texts/language";
import {
  getStarterPack,
  originsOf,
  starterOrigins,
  starterPackIds,
  starterSlug,
} from ".";
// The page's start registers the packs through this module alone.
import "./source";

// The variables of each pack's twelve blocks and two example prompts, in order of first use.
const VARIABLES: Record<Language, Record<StarterPackId, string[]>> = {
  en: {
    dev: [
      "language",
      "project stack constraints",
      "",
      "",
      "",
      "error expected actual",
      "",
      "test_framework",
      "language code",
      "language error code",
      "language code",
      "change",
      "language code",
      "language error",
    ],
    marketing: [
      "industry",
      "audience problem background",
      "tone",
      "facts",
      "",
      "action",
      "length",
      "",
      "topic goal",
      "content audience",
      "product audience",
      "channel offer audience",
      "topic audience",
      "content",
    ],
    support: [
      "company",
      "",
      "",
      "knowledge escalation",
      "message",
      "",
      "sentences",
      "",
      "company message knowledge",
      "history",
      "message",
      "history",
      "company message knowledge",
      "history",
    ],
  },
  de: {
    dev: [
      "sprache",
      "projekt stack einschraenkungen",
      "",
      "",
      "",
      "fehlermeldung erwartet tatsaechlich",
      "",
      "test_framework",
      "sprache code",
      "sprache fehlermeldung code",
      "sprache code",
      "aenderung",
      "sprache code",
      "sprache fehlermeldung",
    ],
    marketing: [
      "branche",
      "zielgruppe problem vorwissen",
      "ton anrede",
      "fakten",
      "",
      "aktion",
      "laenge",
      "",
      "thema ziel",
      "inhalt zielgruppe",
      "produkt zielgruppe",
      "kanal angebot zielgruppe",
      "thema zielgruppe",
      "inhalt",
    ],
    support: [
      "firma",
      "",
      "",
      "wissen eskalation",
      "nachricht",
      "",
      "saetze",
      "",
      "firma nachricht wissen",
      "verlauf",
      "nachricht",
      "verlauf",
      "firma nachricht wissen",
      "verlauf",
    ],
  },
  fr: {
    dev: [
      "langage",
      "projet stack contraintes",
      "",
      "",
      "",
      "erreur attendu constate",
      "",
      "framework_de_test",
      "langage code",
      "langage erreur code",
      "langage code",
      "modification",
      "langage code",
      "langage erreur",
    ],
    marketing: [
      "secteur",
      "public probleme contexte",
      "ton",
      "faits",
      "",
      "action",
      "longueur",
      "",
      "sujet objectif",
      "contenu public",
      "produit public",
      "canal offre public",
      "sujet public",
      "contenu",
    ],
    support: [
      "entreprise",
      "",
      "",
      "connaissances escalade",
      "message",
      "",
      "phrases",
      "",
      "entreprise message connaissances",
      "historique",
      "message",
      "historique",
      "entreprise message connaissances",
      "historique",
    ],
  },
  es: {
    dev: [
      "lenguaje",
      "proyecto stack restricciones",
      "",
      "",
      "",
      "error esperado real",
      "",
      "framework_de_pruebas",
      "lenguaje codigo",
      "lenguaje error codigo",
      "lenguaje codigo",
      "cambio",
      "lenguaje codigo",
      "lenguaje error",
    ],
    marketing: [
      "sector",
      "publico problema contexto",
      "tono",
      "datos",
      "",
      "accion",
      "longitud",
      "",
      "tema objetivo",
      "contenido publico",
      "producto publico",
      "canal oferta publico",
      "tema publico",
      "contenido",
    ],
    support: [
      "empresa",
      "",
      "",
      "conocimiento escalado",
      "mensaje",
      "",
      "frases",
      "",
      "empresa mensaje conocimiento",
      "historial",
      "mensaje",
      "historial",
      "empresa mensaje conocimiento",
      "historial",
    ],
  },
  it: {
    dev: [
      "linguaggio",
      "progetto stack vincoli",
      "",
      "",
      "",
      "errore atteso effettivo",
      "",
      "framework_di_test",
      "linguaggio codice",
      "linguaggio errore codice",
      "linguaggio codice",
      "modifica",
      "linguaggio codice",
      "linguaggio errore",
    ],
    marketing: [
      "settore",
      "pubblico problema contesto",
      "tono",
      "fatti",
      "",
      "azione",
      "lunghezza",
      "",
      "argomento obiettivo",
      "contenuto pubblico",
      "prodotto pubblico",
      "canale offerta pubblico",
      "argomento pubblico",
      "contenuto",
    ],
    support: [
      "azienda",
      "",
      "",
      "conoscenze escalation",
      "messaggio",
      "",
      "frasi",
      "",
      "azienda messaggio conoscenze",
      "cronologia",
      "messaggio",
      "cronologia",
      "azienda messaggio conoscenze",
      "cronologia",
    ],
  },
};

const TITLES: Partial<Record<Language, Record<StarterPackId, string[]>>> = {
  en: {
    dev: [
      "Role: senior developer",
      "Context: project",
      "Diff only",
      "Output: steps + code",
      "Don't guess",
      "Paste an error",
      "Check security",
      "Require tests",
      "Code review",
      "Find the bug",
      "Refactoring",
      "Commit message",
      "Example: code review",
      "Example: analyze an error",
    ],
    marketing: [
      "Role: copywriter",
      "Audience",
      "Tone",
      "Brand and facts",
      "Three variants",
      "Call to action",
      "Limit the length",
      "Edit, don't rewrite",
      "LinkedIn post",
      "Newsletter subject",
      "Product description",
      "Ad copy",
      "Example: LinkedIn post",
      "Example: newsletter subject",
    ],
    support: [
      "Role: support agent",
      "Tone: friendly",
      "Promise nothing",
      "Knowledge base",
      "Customer's message",
      "Calm an angry customer",
      "Keep it short",
      "Step-by-step guide",
      "Reply to a customer email",
      "Summarize a ticket",
      "Follow-up questions",
      "Help article from a ticket",
      "Example: reply to a customer email",
      "Example: summarize a ticket",
    ],
  },
  de: {
    dev: [
      "Rolle: Senior-Entwickler",
      "Kontext: Projekt",
      "Nur den Diff",
      "Ausgabe: Schritte + Code",
      "Keine Annahmen raten",
      "Fehlermeldung einfügen",
      "Sicherheit prüfen",
      "Tests verlangen",
      "Code-Review",
      "Fehler finden",
      "Refactoring",
      "Commit-Nachricht",
      "Beispiel: Code-Review",
      "Beispiel: Fehler analysieren",
    ],
    marketing: [
      "Rolle: Texter",
      "Zielgruppe",
      "Tonalität",
      "Marke und Fakten",
      "Drei Varianten",
      "Aufruf zum Handeln",
      "Länge begrenzen",
      "Überarbeiten statt neu",
      "LinkedIn-Beitrag",
      "Newsletter-Betreff",
      "Produktbeschreibung",
      "Anzeigentext",
      "Beispiel: LinkedIn-Beitrag",
      "Beispiel: Newsletter-Betreff",
    ],
    support: [
      "Rolle: Support-Mitarbeiter",
      "Tonalität: freundlich",
      "Nichts versprechen",
      "Wissensbasis",
      "Anliegen des Kunden",
      "Gereizten Kunden beruhigen",
      "Kurz halten",
      "Schritt-für-Schritt-Anleitung",
      "Antwort auf Kundenmail",
      "Ticket zusammenfassen",
      "Rückfragen an den Kunden",
      "Wissensartikel aus Ticket",
      "Beispiel: Antwort auf Kundenmail",
      "Beispiel: Ticket zusammenfassen",
    ],
  },
};

const FOLDERS: Record<StarterPackId, string> = {
  dev: "Entwicklung Development Développement Desarrollo Sviluppo",
  marketing: "Marketing Marketing Marketing Marketing Marketing",
  support: "Support Support Support Soporte Supporto",
};
const FOLDER_ORDER: Language[] = ["de", "en", "fr", "es", "it"];

const packs = supportedLanguages.flatMap((lang) =>
  starterPackIds.map((id) => ({ lang, id, pack: getStarterPack(id, lang) })),
);
const texts = packs.flatMap(({ lang, id, pack }) =>
  [...pack.blocks, ...pack.prompts].map((item, i) => ({
    where: `${lang}/${id} #${i + 1} "${item.title}"`,
    title: item.title,
    content: item.content,
    variables: VARIABLES[lang][id][i].split(" ").filter(Boolean),
  })),
);

describe("starter packs", () => {
  it("has the three packs in every language, eight blocks then four templates and two prompts", () => {
    expect(starterPackIds).toEqual(["dev", "marketing", "support"]);
    for (const { lang, id, pack } of packs) {
      expect(
        pack.blocks.map((b) => b.kind),
        `${lang}/${id}`,
      ).toEqual([...new Array<string>(8).fill("snippet"), ...new Array<string>(4).fill("template")]);
      expect(pack.prompts, `${lang}/${id}`).toHaveLength(2);
      expect(pack.folder).toBe(
        FOLDERS[id].split(" ")[FOLDER_ORDER.indexOf(lang)],
      );
    }
    expect(texts).toHaveLength(210);
  });

  it.each(texts)("$where keeps the rules of a starter text", (text) => {
    expect(text.title.trim()).not.toBe("");
    expect(text.content.length).toBeGreaterThanOrEqual(33);
    expect(text.content.length).toBeLessThanOrEqual(368);
    expect(text.content.endsWith("\n")).toBe(true);
    expect(text.content.endsWith("\n\n")).toBe(false);
    const names = listVariables(text.content);
    for (const name of names) expect(name).toMatch(/^[a-z]+(_[a-z]+)*$/);
    // Spacing inside the braces would make the same variable look different in the panel.
    expect(text.content.match(/\{\{[^}]*\}\}/g) ?? []).toEqual(
      text.content.match(/\{\{[a-z_]+\}\}/g) ?? [],
    );
    expect(names).toEqual(text.variables);
  });

  it("has the same variables in every language, except the German tone block's form of address", () => {
    for (const id of starterPackIds)
      for (const lang of supportedLanguages) {
        const counts = VARIABLES[lang][id].map(
          (v) => v.split(" ").filter(Boolean).length,
        );
        const expected = VARIABLES.en[id].map(
          (v) => v.split(" ").filter(Boolean).length,
        );
        if (lang === "de" && id === "marketing") expected[2] = 2;
        expect(counts, `${lang}/${id}`).toEqual(expected);
      }
  });

  it.each(Object.entries(TITLES))("%s carries its titles", (lang, titles) => {
    for (const id of starterPackIds) {
      const pack = getStarterPack(id, lang as Language);
      expect([...pack.blocks, ...pack.prompts].map((b) => b.title)).toEqual(
        titles[id],
      );
    }
  });

  it("opens the support pack with its reply template as it stands", () => {
    for (const lang of supportedLanguages) {
      const pack = getStarterPack("support", lang);
      expect(pack.prompts[0].content).toBe(pack.blocks[8].content);
    }
  });

  it("has no two blocks of a pack with the same slug", () => {
    for (const { lang, id, pack } of packs) {
      const slugs = pack.blocks.map((b) => starterSlug(b.title));
      expect(new Set(slugs).size, `${lang}/${id}`).toBe(slugs.length);
    }
  });
});

describe("starter origins", () => {
  it.each([
    ["Rolle: Senior-Entwickler", "rolle-senior-entwickler"],
    ["Don't guess", "don-t-guess"],
    ["Appel à l’action", "appel-a-l-action"],
    ["Überarbeiten statt neu", "ueberarbeiten-statt-neu"],
    ["Straße", "strasse"],
    ["Rôle : développeur senior", "role-developpeur-senior"],
    ["Ελληνικά", "baustein"],
    ["?!", "baustein"],
    ["--a--", "a"],
  ])("slugs %j as %j", (title, slug) => {
    expect(starterSlug(title)).toBe(slug);
  });

  it("makes a repeated title unique with -2, once more for each repeat", () => {
    expect(originsOf("dev", "en", ["A b", "a-b", "A B", "c"])).toEqual([
      "vl-dev-en-a-b",
      "vl-dev-en-a-b-2",
      "vl-dev-en-a-b-2-2",
      "vl-dev-en-c",
    ]);
  });

  // Shared and team blocks are matched by these; a changed one splits users' copies apart.
  it.each([
    [
      "dev",
      "en",
      "vl-dev-en-role-senior-developer",
      "vl-dev-en-code-review",
      "vl-dev-en-commit-message",
    ],
    [
      "dev",
      "de",
      "vl-dev-de-rolle-senior-entwickler",
      "vl-dev-de-code-review",
      "vl-dev-de-commit-nachricht",
    ],
    [
      "marketing",
      "fr",
      "vl-marketing-fr-role-redacteur",
      "vl-marketing-fr-post-linkedin",
      "vl-marketing-fr-texte-publicitaire",
    ],
    [
      "support",
      "es",
      "vl-support-es-rol-agente-de-soporte",
      "vl-support-es-responder-a-un-correo-de-cliente",
      "vl-support-es-articulo-de-ayuda-a-partir-de-un-ticket",
    ],
    [
      "support",
      "it",
      "vl-support-it-ruolo-operatore-di-assistenza",
      "vl-support-it-rispondere-all-e-mail-di-un-cliente",
      "vl-support-it-articolo-di-aiuto-da-un-ticket",
    ],
  ] as const)("%s/%s keeps its origins", (id, lang, first, ninth, last) => {
    const origins = starterOrigins(id, lang);
    expect(origins).toHaveLength(12);
    expect([origins[0], origins[8], origins[11]]).toEqual([first, ninth, last]);
  });

  it("hands the document store each pack with its origins, loaded when asked for as it is here", async () => {
    for (const { lang, id, pack } of packs)
      expect(await starterPack(id, lang)).toEqual({
        ...pack,
        origins: starterOrigins(id, lang),
      });
  });
});
