import { EditorState, type Extension } from "@codemirror/state";
import { textTables, type Language, type TextKey } from "../platform/texts";

// The English phrases the editor's find panel and go-to-line dialog ask for, and where each one's
// translation lives. "$" is filled in by the editor itself.
const PHRASE_KEYS: Record<string, TextKey> = {
  Find: "editor.search.find",
  Replace: "editor.search.replaceWith",
  next: "editor.search.next",
  previous: "editor.search.previous",
  all: "editor.search.all",
  "match case": "editor.search.matchCase",
  regexp: "editor.search.regexp",
  "by word": "editor.search.byWord",
  replace: "editor.search.replace",
  "replace all": "editor.search.replaceAll",
  close: "editor.search.close",
  "current match": "editor.search.currentMatch",
  "on line": "editor.search.onLine",
  "replaced match on line $": "editor.search.replacedOnLine",
  "replaced $ matches": "editor.search.replacedCount",
  "Go to line": "editor.search.gotoLine",
  go: "editor.search.go",
};

export function editorPhrases(lang: Language): Extension {
  const table = textTables[lang];
  return EditorState.phrases.of(
    Object.fromEntries(Object.entries(PHRASE_KEYS).map(([phrase, key]) => [phrase, table[key]])),
  );
}
