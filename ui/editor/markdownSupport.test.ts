// The editor's Markdown with HTML loaded on demand against @codemirror/lang-markdown's `markdown()`, which
// holds HTML from the start: once HTML has loaded, syntax tree, highlighting, folding, completion and typing
// are the same.
import {
  CompletionContext,
  completeFromList,
  type Completion,
  type CompletionResult,
  type CompletionSource,
} from "@codemirror/autocomplete";
import {
  markdown as eagerMarkdown,
  markdownLanguage,
} from "@codemirror/lang-markdown";
import {
  ensureSyntaxTree,
  foldable,
  LanguageDescription,
  syntaxTree,
  syntaxTreeAvailable,
} from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { EditorState, type Extension } from "@codemirror/state";
import { EditorView, runScopeHandlers } from "@codemirror/view";
import { classHighlighter, highlightTree } from "@lezer/highlight";
import { Emoji, Subscript, Superscript } from "@lezer/markdown";
import { NodeProp, type Tree } from "@lezer/common";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
// For its stand-ins of the layout jsdom does not do.
import "../testing/editorHarness";
import { markdownMode } from "./extensions";
import { HtmlOnDemand, markdown, markdownWithHtml, pageHtml } from "./markdownSupport";
import { eventually } from "../testing/eventually";

const EXTRA = [Subscript, Superscript, Emoji];
const importHtml = () => import("@codemirror/lang-html");
const fence = (info: string, code: string) => `\`\`\`${info}\n${code}\n\`\`\``;

const DOCS: [string, string][] = [
  [
    "HTML blocks",
    '# Title\n\n<div class="note">\n<p>Some <b>bold</b> text</p>\n</div>\n\n<section id=a>\n\ntext after\n',
  ],
  [
    "inline HTML",
    'A line with <span style="color: red">red</span>, a <br/> and <a href="x">a link</a>.\n\n- item <kbd>Ctrl</kbd>\n',
  ],
  [
    "HTML comments",
    "<!-- a comment\nover two lines -->\n\n## Part\n\ntext <!-- inline --> more\n",
  ],
  [
    "script and style in HTML",
    "<script>\nconst x = f(1, 'a');\nx.\n</script>\n\n<style>\n.a { color: red; }\n</style>\n",
  ],
  [
    "code fences of HTML, CSS and JavaScript",
    [
      fence("html", '<p class="x">a <em>b</em></p>\n<script>let y = 2</script>'),
      fence("css", "b { margin: 0 }\n@media print { b { color: #000 } }"),
      fence("js", "function g(a) {\n  return a.length;\n}"),
    ].join("\n\n"),
  ],
  [
    "no HTML",
    "# Head\n\nSome *em*, **strong**, ~sub~, ^sup^, :smile:, `code`.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n1. one\n2. two\n   - nested\n\n## Next\n\n> quoted\n",
  ],
];

/** Every node of the tree, nested languages included. */
function nodes(state: EditorState): string[] {
  return nodesOf(ensureSyntaxTree(state, state.doc.length, 10_000)!);
}

function nodesOf(tree: Tree, offset = 0, out: string[] = []): string[] {
  tree.iterate({
    enter: (n) => {
      out.push(`${n.name} ${n.from + offset}-${n.to + offset}`);
      // A cursor passes over trees mounted on parts of a node (the nested languages here).
      const mounted = n.tree?.prop(NodeProp.mounted);
      if (mounted?.overlay)
        nodesOf(mounted.tree, offset + n.from + mounted.overlay[0].from, out);
    },
  });
  return out;
}

function tokens(state: EditorState): string[] {
  const out: string[] = [];
  highlightTree(syntaxTree(state), classHighlighter, (from, to, cls) =>
    out.push(`${from}-${to} ${cls}`),
  );
  return out;
}

function folds(state: EditorState): string[] {
  const out: string[] = [];
  for (let n = 1; n <= state.doc.lines; n++) {
    const line = state.doc.line(n);
    const range = foldable(state, line.from, line.to);
    if (range) out.push(`${n}: ${range.from}-${range.to}`);
  }
  return out;
}

const labels = (options: readonly Completion[]) =>
  options.map((o) => `${o.label}/${o.type ?? ""}`).join(" ");

/** What every completion source offers when asked at each position, sorted (the editor merges them). */
async function completions(state: EditorState): Promise<string[]> {
  const out: string[] = [];
  for (let pos = 0; pos <= state.doc.length; pos++) {
    const context = new CompletionContext(state, pos, true);
    const sources = state.languageDataAt<CompletionSource | readonly Completion[]>(
      "autocomplete",
      pos,
    );
    for (const source of sources) {
      const run = typeof source === "function" ? source : completeFromList(source);
      const result: CompletionResult | null = await run(context);
      if (result?.options.length)
        out.push(`${pos}: ${result.from}-${result.to ?? pos} ${labels(result.options)}`);
    }
  }
  return out.sort();
}

function viewOf(doc: string, extension: Extension): EditorView {
  const parent = document.createElement("div");
  document.body.append(parent);
  return new EditorView({
    parent,
    state: EditorState.create({ doc, extensions: extension }),
  });
}

/** Types `text` at the cursor as the web view's input would, through the input handlers. */
function type(view: EditorView, text: string): void {
  const { from, to } = view.state.selection.main;
  const insert = () =>
    view.state.update({
      changes: { from, to, insert: text },
      selection: { anchor: from + text.length },
    });
  const handlers = view.state.facet(EditorView.inputHandler);
  if (!handlers.some((h) => h(view, from, to, text, insert))) view.dispatch(insert());
}

const press = (view: EditorView, key: string) =>
  runScopeHandlers(view, new KeyboardEvent("keydown", { key }), "editor");

/** Pastes `text` as the web view does, through the editor's paste handlers. */
function paste(view: EditorView, text: string): void {
  const event = new Event("paste", { bubbles: true, cancelable: true });
  Object.defineProperty(event, "clipboardData", { value: { getData: () => text } });
  view.contentDOM.dispatchEvent(event);
}

const eager = () =>
  eagerMarkdown({ base: markdownLanguage, codeLanguages: languages, extensions: EXTRA });

/** A view on its own loader, and that loader; resolves once HTML has joined the editor and the parse is done. */
async function lazyView(doc: string, html = new HtmlOnDemand(importHtml)) {
  const view = viewOf(doc, markdownWithHtml(html, languages, EXTRA));
  // The editor came up before HTML, with Markdown parsed.
  expect(html.parts).toBeNull();
  expect(syntaxTree(view.state).length).toBe(doc.length);
  const first = nodesOf(syntaxTree(view.state));
  await eventually(() => {
    expect(html.parts).not.toBeNull();
    expect(html.slot.get(view.state)).toBe(html.parts!.tags.support);
    expect(syntaxTreeAvailable(view.state, doc.length)).toBe(true);
  });
  return { view, first };
}

const views: EditorView[] = [];
afterAll(() => views.forEach((v) => v.destroy()));

describe("Markdown with HTML on demand", () => {
  const lazy = new Map<string, { view: EditorView; first: string[] }>();
  beforeAll(async () => {
    // The fences' languages load as they do in either set-up; loaded here, both read them at once.
    await Promise.all(
      ["html", "css", "js"].map((n) => LanguageDescription.matchLanguageName(languages, n)!.load()),
    );
    const made = await Promise.all(DOCS.map(([, doc]) => lazyView(doc)));
    DOCS.forEach(([name], i) => lazy.set(name, made[i]));
    views.push(...made.map((m) => m.view));
  });

  it.each(DOCS)("%s: tree, highlighting, folding and completion equal the eager set-up's", async (name, doc) => {
    const after = lazy.get(name)!.view.state;
    const before = EditorState.create({ doc, extensions: eager() });
    expect(nodes(after)).toEqual(nodes(before));
    expect(tokens(after)).toEqual(tokens(before));
    expect(folds(after)).toEqual(folds(before));
    expect(await completions(after)).toEqual(await completions(before));
  });

  it("parses an HTML region as nothing until HTML has loaded, then as HTML", () => {
    const { view, first } = lazy.get("HTML blocks")!;
    const elements = (names: string[]) => names.filter((n) => n.startsWith("Element "));
    expect(first).toContain("HTMLBlock 9-63");
    expect(elements(first)).toEqual([]);
    expect(elements(nodes(view.state))).toContain("Element 9-63");
  });

  // Each case: the text, the selection (the end when none) and what the user does.
  it.each<[string, string, { anchor: number; head?: number } | null, (v: EditorView) => void]>([
    ["closes a tag in an HTML block", "<section", null, (v) => type(v, ">")],
    ["continues a list on Enter", "- item", null, (v) => press(v, "Enter")],
    ["ends an empty list item on Backspace", "- item\n- ", null, (v) => press(v, "Backspace")],
    ["makes a pasted URL a link of the selected text", "see the docs here", { anchor: 8, head: 12 }, (v) =>
      paste(v, "https://example.org/docs")],
  ])("%s as the eager set-up does", async (_name, doc, selection, act) => {
    const { view } = await lazyView(doc);
    const reference = viewOf(doc, eager());
    views.push(view, reference);
    for (const v of [view, reference]) {
      v.dispatch({ selection: selection ?? { anchor: doc.length } });
      act(v);
    }
    expect(view.state.doc.toString()).not.toBe(doc);
    expect(view.state.doc.toString()).toBe(reference.state.doc.toString());
  });

  it("edits, continues lists and folds before HTML has loaded, and takes HTML in when it arrives", async () => {
    let release!: () => void;
    const held = new Promise<void>((open) => (release = open));
    const html = new HtmlOnDemand(() => held.then(importHtml));
    const doc = "# One\n\n<div>\n<b>x</b>\n</div>\n\n- item";
    const view = viewOf(doc, markdownWithHtml(html, languages, EXTRA));
    const reference = viewOf(doc, eager());
    views.push(view, reference);
    // Asked before HTML is there, tag completion waits for it instead of failing.
    const asked = completions(view.state);
    expect(folds(view.state)).toEqual(folds(reference.state));
    for (const v of [view, reference]) {
      v.dispatch({ selection: { anchor: v.state.doc.length } });
      press(v, "Enter");
      type(v, "<i");
    }
    expect(view.state.doc.toString()).toBe(reference.state.doc.toString());
    expect(html.parts).toBeNull();
    expect(nodes(view.state).filter((n) => n.startsWith("Element "))).toEqual([]);
    release();
    await eventually(() => expect(syntaxTreeAvailable(view.state, view.state.doc.length) && html.parts).toBeTruthy());
    expect(nodes(view.state)).toEqual(nodes(reference.state));
    expect(await completions(view.state)).toEqual(await completions(reference.state));
    // The early question got the tag names once they were there.
    const early = await asked;
    expect(early.length).toBeGreaterThan(0);
    for (const answer of early) expect(answer).toMatch(/ <?div\/type /);
  });

  it("gives an editor made after HTML has loaded its HTML from the start", async () => {
    const html = new HtmlOnDemand(importHtml);
    await html.load();
    const doc = "<div>\n<i>x</i>\n</div>\n";
    const view = viewOf(doc, markdownWithHtml(html, languages, EXTRA));
    views.push(view);
    expect(html.slot.get(view.state)).toBe(html.parts!.tags.support);
    expect(nodesOf(syntaxTree(view.state))).toContain("Element 0-21");
  });

  it("gives a fence of Markdown the Markdown that lang-markdown's markdown() makes", async () => {
    const doc = "# In a fence\n\n<b>bold</b> and <!-- c -->\n\n```css\na {}\n```\n";
    const own = new HtmlOnDemand(importHtml);
    const view = viewOf(doc, markdownWithHtml(own, undefined, [], markdown().language));
    views.push(view);
    await eventually(() => expect(syntaxTreeAvailable(view.state, doc.length) && own.parts).toBeTruthy());
    const reference = EditorState.create({ doc, extensions: eagerMarkdown() });
    expect(nodes(view.state)).toEqual(nodes(reference));
  });

  it("the page's own Markdown, its reparser in front, equals the eager set-up once HTML has loaded, and after edits", async () => {
    const doc = DOCS.map(([, d]) => d).join("\n\n");
    const view = viewOf(doc, markdownMode());
    views.push(view);
    const settled = () =>
      eventually(() => {
        expect(pageHtml.parts).not.toBeNull();
        expect(pageHtml.slot.get(view.state)).toBe(pageHtml.parts!.tags.support);
        expect(syntaxTreeAvailable(view.state, view.state.doc.length)).toBe(true);
      });
    const same = () => {
      const reference = EditorState.create({ doc: view.state.doc.toString(), extensions: eager() });
      expect(nodes(view.state)).toEqual(nodes(reference));
      expect(tokens(view.state)).toEqual(tokens(reference));
    };
    await settled();
    same();
    // An edit inside an HTML block and one that opens a new block of HTML.
    const inBlock = view.state.doc.toString().indexOf("<b>bold</b>") + 3;
    view.dispatch({ changes: { from: inBlock, insert: "very " } });
    view.dispatch({ changes: { from: view.state.doc.length, insert: "\n\n<aside>\nnew <i>html</i>\n</aside>\n" } });
    await settled();
    same();
  });

  it("keeps Markdown whole and says why when HTML does not load", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const html = new HtmlOnDemand(() => Promise.reject(new Error("no such chunk")));
    const doc = "# Title\n\n<div>\nx\n</div>\n\ntext <b>b</b>\n";
    const view = viewOf(doc, markdownWithHtml(html, languages, EXTRA));
    views.push(view);
    await eventually(() => expect(html.failed).toBe(true));
    await eventually(() => expect(syntaxTreeAvailable(view.state, doc.length)).toBe(true));
    const names = nodes(view.state);
    expect(names).toContain("ATXHeading1 0-7");
    expect(names).toContain("HTMLBlock 9-23");
    expect(names.some((n) => n.startsWith("Element "))).toBe(false);
    expect(error).toHaveBeenCalledTimes(1);
    expect(String(error.mock.calls[0])).toMatch(/HTML support did not load.*no such chunk/);
    error.mockRestore();
  });
});
