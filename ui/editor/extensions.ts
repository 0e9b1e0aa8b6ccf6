import {
  autocompletion,
  closeBrackets,
  closeBracketsKeymap,
  completionKeymap,
} from "@codemirror/autocomplete";
import {
  defaultKeymap,
  history,
  historyKeymap,
  indentWithTab,
} from "@codemirror/commands";
import {
  Language,
  LanguageSupport,
  bracketMatching,
  defaultHighlightStyle,
  indentOnInput,
  syntaxHighlighting,
} from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { highlightSelectionMatches, searchKeymap } from "@codemirror/search";
import { EditorState, type Extension } from "@codemirror/state";
import {
  EditorView,
  crosshairCursor,
  drawSelection,
  dropCursor,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
  rectangularSelection,
} from "@codemirror/view";
import { Emoji, Subscript, Superscript } from "@lezer/markdown";
import { BlockReparser } from "./blockReparse";
import { markdownWithHtml, pageHtml } from "./markdownSupport";

/**
 * Markdown with the GitHub extensions (the base language) plus sub- and
 * superscript and emoji; fenced code loads its language on first use, and HTML
 * after the first frame or when the text holds some. An edit reparses only the
 * blocks around it (`BlockReparser`).
 */
export function markdownMode(): LanguageSupport {
  const md = markdownWithHtml(pageHtml, languages, [Subscript, Superscript, Emoji]);
  const { data, parser, name } = md.language;
  return new LanguageSupport(
    new Language(data, new BlockReparser(parser), [], name),
    md.support,
  );
}

// The caret blinks this many times after the last move or focus and then stays drawn, as GTK's own text
// fields do (about ten seconds): an endless blink keeps the web view drawing while nothing happens.
export const CARET_BLINKS = 8;
const caretBlinkLimit = EditorView.theme({
  "&.cm-focused > .cm-scroller > .cm-cursorLayer": {
    animationIterationCount: String(CARET_BLINKS),
  },
});

/** The component's basic set-up without the fold gutter. */
export function basicSetup(withLineNumbers: boolean): Extension {
  return [
    withLineNumbers ? [lineNumbers(), highlightActiveLineGutter()] : [],
    highlightSpecialChars(),
    history(),
    drawSelection(),
    caretBlinkLimit,
    dropCursor(),
    EditorState.allowMultipleSelections.of(true),
    indentOnInput(),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
    bracketMatching(),
    closeBrackets(),
    autocompletion(),
    rectangularSelection(),
    crosshairCursor(),
    highlightActiveLine(),
    highlightSelectionMatches(),
    keymap.of([
      ...closeBracketsKeymap,
      ...defaultKeymap,
      ...searchKeymap,
      ...historyKeymap,
      ...completionKeymap,
      indentWithTab,
    ]),
  ];
}
