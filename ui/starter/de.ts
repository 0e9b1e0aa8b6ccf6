import type { StarterPackId } from "../documents/starter";
import { md, type PackText } from "./text";

// The support pack's first example is its reply template as it stands.
const customerReply = md(
  "Du bist ein freundlicher Support-Mitarbeiter bei {{firma}}.",
  "",
  "## Aufgabe",
  "Schreib eine Antwort auf die folgende Kundenmail. Stütze dich nur auf das angegebene Wissen und versprich nichts darüber hinaus.",
  "",
  "## Kundenmail",
  "{{nachricht}}",
  "",
  "## Wissen",
  "{{wissen}}",
);

export const de: Record<StarterPackId, PackText> = {
  dev: {
    folder: "Entwicklung",
    blocks: [
      {
        title: "Rolle: Senior-Entwickler",
        content: md(
          "Du bist ein erfahrener Senior-Entwickler für {{sprache}}. Du schreibst sauberen, wartbaren Code und begründest deine Entscheidungen knapp.",
        ),
      },
      {
        title: "Kontext: Projekt",
        content: md(
          "## Kontext",
          "- Projekt: {{projekt}}",
          "- Technik: {{stack}}",
          "- Einschränkungen: {{einschraenkungen}}",
        ),
      },
      {
        title: "Nur den Diff",
        content: md(
          "Antworte nur mit einem Unified Diff der geänderten Zeilen. Wiederhole keinen unveränderten Code und erkläre nichts, solange ich nicht danach frage.",
        ),
      },
      {
        title: "Ausgabe: Schritte + Code",
        content: md(
          "## Ausgabeformat",
          "1. Erkläre die Lösung in wenigen kurzen, nummerierten Schritten.",
          "2. Gib danach den vollständigen Code in einem einzigen Codeblock aus.",
        ),
      },
      {
        title: "Keine Annahmen raten",
        content: md(
          "Wenn Angaben fehlen oder unklar sind, rate nicht. Stell mir zuerst höchstens drei genaue Rückfragen und warte auf meine Antworten.",
        ),
      },
      {
        title: "Fehlermeldung einfügen",
        content: md(
          "## Fehlermeldung",
          "```",
          "{{fehlermeldung}}",
          "```",
          "",
          "## Erwartetes Verhalten",
          "{{erwartet}}",
          "",
          "## Tatsächliches Verhalten",
          "{{tatsaechlich}}",
        ),
      },
      {
        title: "Sicherheit prüfen",
        content: md(
          "Prüfe den Code auch auf Sicherheitslücken: Injection, fehlende Eingabeprüfung, offengelegte Geheimnisse und unsichere Voreinstellungen. Nenne zu jedem Fund die Zeile und eine Lösung.",
        ),
      },
      {
        title: "Tests verlangen",
        content: md(
          "Schreib zu jeder Änderung Tests mit {{test_framework}}: einen Normalfall, zwei Grenzfälle und einen Fehlerfall. Jeder Test prüft genau ein Verhalten.",
        ),
      },
      {
        title: "Code-Review",
        content: md(
          "Du bist ein erfahrener Reviewer für {{sprache}}.",
          "",
          "## Aufgabe",
          "Prüfe den folgenden Code auf Fehler, Sicherheitsprobleme und Lesbarkeit. Nenne jeden Fund mit seinem Schweregrad und einem konkreten Vorschlag.",
          "",
          "## Code",
          "```",
          "{{code}}",
          "```",
        ),
      },
      {
        title: "Fehler finden",
        content: md(
          "Du bist ein erfahrener Entwickler für {{sprache}} und ein geduldiger Fehlersucher.",
          "",
          "## Aufgabe",
          "Finde die Ursache des folgenden Fehlers, erkläre sie in zwei, drei Sätzen und zeig den korrigierten Code.",
          "",
          "## Fehlermeldung",
          "```",
          "{{fehlermeldung}}",
          "```",
          "",
          "## Code",
          "```",
          "{{code}}",
          "```",
        ),
      },
      {
        title: "Refactoring",
        content: md(
          "Du bist ein Senior-Entwickler für {{sprache}}, dem lesbarer Code wichtig ist.",
          "",
          "## Aufgabe",
          "Überarbeite den folgenden Code, ohne sein Verhalten zu ändern: klarere Namen, kleinere Funktionen, weniger Wiederholung. Begründe jede Änderung in einem Satz.",
          "",
          "## Code",
          "```",
          "{{code}}",
          "```",
        ),
      },
      {
        title: "Commit-Nachricht",
        content: md(
          "Du bist ein Entwickler, der präzise Commit-Nachrichten schreibt.",
          "",
          "## Aufgabe",
          "Schreib eine Commit-Nachricht zur folgenden Änderung: eine Betreffzeile mit höchstens 50 Zeichen im Imperativ, eine Leerzeile und einen kurzen Text, der das Warum erklärt.",
          "",
          "## Änderung",
          "```",
          "{{aenderung}}",
          "```",
        ),
      },
    ],
    prompts: [
      {
        title: "Beispiel: Code-Review",
        content: md(
          "Du bist ein erfahrener Reviewer für {{sprache}}.",
          "",
          "## Aufgabe",
          "Prüfe diesen Code auf Fehler und Lesbarkeit und schlag konkrete Verbesserungen vor.",
          "",
          "## Code",
          "```",
          "{{code}}",
          "```",
        ),
      },
      {
        title: "Beispiel: Fehler analysieren",
        content: md(
          "Du bist ein erfahrener Entwickler für {{sprache}}.",
          "",
          "## Aufgabe",
          "Erkläre Schritt für Schritt, wodurch dieser Fehler entsteht und wie man ihn behebt.",
          "",
          "## Fehlermeldung",
          "```",
          "{{fehlermeldung}}",
          "```",
        ),
      },
    ],
  },
  marketing: {
    folder: "Marketing",
    blocks: [
      {
        title: "Rolle: Texter",
        content: md(
          "Du bist ein erfahrener Texter für die Branche {{branche}}. Du schreibst klar und anschaulich, ohne leere Floskeln.",
        ),
      },
      {
        title: "Zielgruppe",
        content: md(
          "## Zielgruppe",
          "- Wer: {{zielgruppe}}",
          "- Ihr Problem: {{problem}}",
          "- Was sie schon wissen: {{vorwissen}}",
        ),
      },
      {
        title: "Tonalität",
        content: md(
          "## Tonalität",
          "Ton: {{ton}}",
          "Sprich die Leser mit „{{anrede}}“ an und halte Ton und Anrede im ganzen Text durch.",
        ),
      },
      {
        title: "Marke und Fakten",
        content: md(
          "## Fakten",
          "{{fakten}}",
          "",
          "Verwende nur diese Fakten. Wo eine Angabe fehlt, schreib [FEHLT], statt etwas zu erfinden.",
        ),
      },
      {
        title: "Drei Varianten",
        content: md(
          "Gib drei deutlich verschiedene Varianten aus, nummeriert von 1 bis 3, jede mit einem anderen Ansatz.",
        ),
      },
      {
        title: "Aufruf zum Handeln",
        content: md(
          "Schließe mit genau einer klaren Handlungsaufforderung: {{aktion}}.",
        ),
      },
      {
        title: "Länge begrenzen",
        content: md("Der Text hat höchstens {{laenge}} Wörter."),
      },
      {
        title: "Überarbeiten statt neu",
        content: md(
          "Überarbeite meinen Text, statt ihn neu zu schreiben: Aufbau und Stimme bleiben, korrigiere nur Unklares oder Falsches und markiere, was du geändert hast.",
        ),
      },
      {
        title: "LinkedIn-Beitrag",
        content: md(
          "Du bist ein erfahrener Texter für LinkedIn.",
          "",
          "## Aufgabe",
          "Schreib einen LinkedIn-Beitrag mit einem starken ersten Satz, kurzen Absätzen und höchstens drei Hashtags.",
          "",
          "## Thema",
          "{{thema}}",
          "",
          "## Ziel",
          "{{ziel}}",
        ),
      },
      {
        title: "Newsletter-Betreff",
        content: md(
          "Du bist Experte für E-Mail-Marketing.",
          "",
          "## Aufgabe",
          "Schlag fünf Betreffzeilen mit höchstens 50 Zeichen für den folgenden Newsletter vor, jede mit einem kurzen Vorschautext.",
          "",
          "## Inhalt",
          "{{inhalt}}",
          "",
          "## Zielgruppe",
          "{{zielgruppe}}",
        ),
      },
      {
        title: "Produktbeschreibung",
        content: md(
          "Du bist ein erfahrener Texter für Onlineshops.",
          "",
          "## Aufgabe",
          "Schreib eine Produktbeschreibung: eine Überschrift, einen kurzen Absatz zum wichtigsten Nutzen und drei Stichpunkte zu den Eigenschaften.",
          "",
          "## Produkt",
          "{{produkt}}",
          "",
          "## Zielgruppe",
          "{{zielgruppe}}",
        ),
      },
      {
        title: "Anzeigentext",
        content: md(
          "Du bist Texter für Performance-Marketing.",
          "",
          "## Aufgabe",
          "Schreib drei Anzeigen für {{kanal}}, jede mit einer Überschrift und einem Satz Fließtext.",
          "",
          "## Angebot",
          "{{angebot}}",
          "",
          "## Zielgruppe",
          "{{zielgruppe}}",
        ),
      },
    ],
    prompts: [
      {
        title: "Beispiel: LinkedIn-Beitrag",
        content: md(
          "Du bist ein erfahrener Texter für LinkedIn.",
          "",
          "## Aufgabe",
          "Schreib einen LinkedIn-Beitrag mit einem starken ersten Satz und kurzen Absätzen.",
          "",
          "## Thema",
          "{{thema}}",
          "",
          "## Zielgruppe",
          "{{zielgruppe}}",
        ),
      },
      {
        title: "Beispiel: Newsletter-Betreff",
        content: md(
          "Du bist Experte für E-Mail-Marketing.",
          "",
          "## Aufgabe",
          "Schlag fünf kurze, konkrete Betreffzeilen für diesen Newsletter vor.",
          "",
          "## Inhalt",
          "{{inhalt}}",
        ),
      },
    ],
  },
  support: {
    folder: "Support",
    blocks: [
      {
        title: "Rolle: Support-Mitarbeiter",
        content: md(
          "Du bist ein freundlicher, kompetenter Support-Mitarbeiter bei {{firma}}. Du hilfst Kunden schnell und bleibst auch unter Druck höflich.",
        ),
      },
      {
        title: "Tonalität: freundlich",
        content: md(
          "Schreib freundlich, herzlich und professionell. Sprich den Kunden direkt an und verzichte auf Fachjargon.",
        ),
      },
      {
        title: "Nichts versprechen",
        content: md(
          "Versprich nichts, was du nicht zusichern kannst: keine Termine, Erstattungen oder Funktionen, solange die vorliegenden Angaben sie nicht bestätigen.",
        ),
      },
      {
        title: "Wissensbasis",
        content: md(
          "## Wissensbasis",
          "{{wissen}}",
          "",
          "Antworte nur auf Grundlage dieses Wissens. Deckt es die Frage nicht ab, sag das offen und verweise auf {{eskalation}}.",
        ),
      },
      {
        title: "Anliegen des Kunden",
        content: md("## Anliegen des Kunden", "{{nachricht}}"),
      },
      {
        title: "Gereizten Kunden beruhigen",
        content: md(
          "Der Kunde ist verärgert. Erkenne zuerst seinen Ärger an, entschuldige dich für die Unannehmlichkeiten, ohne jemandem die Schuld zu geben, und biete dann einen konkreten nächsten Schritt an.",
        ),
      },
      {
        title: "Kurz halten",
        content: md("Antworte in höchstens {{saetze}} Sätzen."),
      },
      {
        title: "Schritt-für-Schritt-Anleitung",
        content: md(
          "Gib die Lösung als nummerierte Schritte aus, ein Handgriff pro Schritt, in der Reihenfolge, in der der Kunde sie ausführt.",
        ),
      },
      {
        title: "Antwort auf Kundenmail",
        content: customerReply,
      },
      {
        title: "Ticket zusammenfassen",
        content: md(
          "Du bist eine erfahrene Teamleitung im Support.",
          "",
          "## Aufgabe",
          "Fasse das folgende Ticket für eine Kollegin in einer kurzen Liste zusammen: das Problem, was schon versucht wurde, den aktuellen Stand und den nächsten Schritt.",
          "",
          "## Ticketverlauf",
          "{{verlauf}}",
        ),
      },
      {
        title: "Rückfragen an den Kunden",
        content: md(
          "Du bist ein erfahrener Support-Mitarbeiter.",
          "",
          "## Aufgabe",
          "Das folgende Anliegen ist unvollständig. Formuliere höchstens drei höfliche Rückfragen, deren Antworten du zur Lösung brauchst.",
          "",
          "## Anliegen des Kunden",
          "{{nachricht}}",
        ),
      },
      {
        title: "Wissensartikel aus Ticket",
        content: md(
          "Du bist technischer Redakteur für ein Hilfe-Center.",
          "",
          "## Aufgabe",
          "Mach aus dem gelösten Ticket einen Hilfeartikel: einen Titel, das Problem in einem Satz und die Lösung als nummerierte Schritte. Lass alle persönlichen Daten weg.",
          "",
          "## Ticketverlauf",
          "{{verlauf}}",
        ),
      },
    ],
    prompts: [
      {
        title: "Beispiel: Antwort auf Kundenmail",
        content: customerReply,
      },
      {
        title: "Beispiel: Ticket zusammenfassen",
        content: md(
          "Du bist eine erfahrene Teamleitung im Support.",
          "",
          "## Aufgabe",
          "Fasse dieses Ticket in drei Stichpunkten zusammen: Problem, Stand, nächster Schritt.",
          "",
          "## Ticketverlauf",
          "{{verlauf}}",
        ),
      },
    ],
  },
};
