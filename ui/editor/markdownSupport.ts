// Markdown as @codemirror/lang-markdown's `markdown()` sets it up, with one difference: the HTML language
// (and the CSS and JavaScript it nests) is not part of the editor's module but a package of its own,
// loaded once the editor has drawn its first frame. `markdown()` itself cannot be used: its module builds
// the HTML language at the top, which would pull that package into the start. Until the package is there,
// HTML regions parse as nothing and are parsed again when it arrives, the way a code block's language is;
// its supporting extensions (completion, tag closing) join then.
import {
  CompletionContext,
  type Completion,
  type CompletionResult,
} from "@codemirror/autocomplete";
import {
  commonmarkLanguage,
  markdownKeymap,
  markdownLanguage,
  pasteURLAsLink,
} from "@codemirror/lang-markdown";
import {
  foldService,
  Language,
  LanguageDescription,
  LanguageSupport,
  ParseContext,
  syntaxTree,
} from "@codemirror/language";
import { Compartment, EditorState, Prec } from "@codemirror/state";
import { keymap, ViewPlugin } from "@codemirror/view";
import {
  NodeType,
  Parser,
  Tree,
  type Input,
  type PartialParse,
  type SyntaxNode,
  type TreeFragment,
} from "@lezer/common";
import {
  parseCode,
  type MarkdownExtension,
  type MarkdownParser,
} from "@lezer/markdown";

type HtmlPackage = typeof import("@codemirror/lang-html");

interface HtmlParts {
  /** HTML as Markdown nests it: closing tags are not matched across Markdown's own structure. */
  tags: LanguageSupport;
  /** The tag names offered after a `<` in Markdown text, made on first use. */
  tagNames(): readonly Completion[];
}

type Range = { from: number; to: number };

/** A parser that yields an empty tree: HTML regions once the HTML package has failed to load. */
const nothing = new (class extends Parser {
  createParse(
    _input: Input,
    _fragments: readonly TreeFragment[],
    ranges: readonly Range[],
  ): PartialParse {
    const from = ranges[0].from;
    const to = ranges[ranges.length - 1].to;
    return {
      parsedPos: to,
      stoppedAt: null,
      stopAt() {},
      advance: () => new Tree(NodeType.none, [], [], to - from),
    };
  }
})();

/** The HTML package, loaded once, on first need, for every editor that uses this set-up. */
export class HtmlOnDemand {
  parts: HtmlParts | null = null;
  failed = false;
  private loading: Promise<HtmlParts | null> | null = null;
  private soon: Promise<HtmlParts | null> | null = null;
  /** Holds the HTML language's supporting extensions in each editor, once they are there. */
  readonly slot = new Compartment();

  constructor(private readonly importHtml: () => Promise<HtmlPackage>) {}

  load(): Promise<HtmlParts | null> {
    this.loading ??= this.importHtml().then(
      ({ html, htmlCompletionSource }) => {
        const tags = html({ matchClosingTags: false });
        let names: readonly Completion[] | null = null;
        const tagNames = () =>
          (names ??=
            htmlCompletionSource(
              new CompletionContext(
                EditorState.create({ extensions: tags }),
                0,
                true,
              ),
            )?.options ?? []);
        return (this.parts = { tags, tagNames });
      },
      (err: unknown) => {
        this.failed = true;
        console.error("the editor's HTML support did not load:", err);
        return null;
      },
    );
    return this.loading;
  }

  /** Loads once the page has drawn its next frame, which the package's loading must not hold up. */
  loadSoon(): Promise<HtmlParts | null> {
    return (this.soon ??= new Promise<void>((drawn) =>
      requestAnimationFrame(() => setTimeout(drawn, 0)),
    ).then(() => this.load()));
  }

  /** Parses HTML regions with the HTML language, or skips them until it has loaded. */
  readonly parser: Parser = new (class extends Parser {
    constructor(private readonly owner: HtmlOnDemand) {
      super();
    }
    createParse(
      input: Input,
      fragments: readonly TreeFragment[],
      ranges: readonly Range[],
    ): PartialParse {
      const { owner } = this;
      const parser = owner.parts
        ? owner.parts.tags.language.parser
        : owner.failed
          ? nothing
          : ParseContext.getSkippingParser(owner.loadSoon());
      return parser.createParse(input, fragments, ranges);
    }
  })(this);
}

function headingLevel(type: NodeType): number | undefined {
  const match = /^(?:ATX|Setext)Heading(\d)$/.exec(type.name);
  return match ? +match[1] : undefined;
}

function sectionEnd(heading: SyntaxNode, level: number): number {
  let last = heading;
  for (;;) {
    const next = last.nextSibling;
    if (!next) break;
    const other = headingLevel(next.type);
    if (other != null && other <= level) break;
    last = next;
  }
  return last.to;
}

/** A heading folds to the next heading of its level or above. */
const headingFold = foldService.of((state, start, end) => {
  for (
    let node: SyntaxNode | null = syntaxTree(state).resolveInner(end, -1);
    node;
    node = node.parent
  ) {
    if (node.from < start) break;
    const level = headingLevel(node.type);
    if (level == null) continue;
    const upto = sectionEnd(node, level);
    if (upto > end) return { from: end, to: upto };
  }
  return null;
});

/** A fence's language by its info string, loaded on first use (until then its code is skipped). */
function codeParser(
  languages: readonly LanguageDescription[] | undefined,
): ((info: string) => Parser | null) | undefined {
  if (!languages) return undefined;
  return (info) => {
    if (!info) return null;
    const found = LanguageDescription.matchLanguageName(
      languages,
      /\S*/.exec(info)![0],
      true,
    );
    if (!found) return null;
    return found.support
      ? found.support.language.parser
      : ParseContext.getSkippingParser(found.load());
  };
}

const NOT_TAG_CONTEXT = new Set([
  "CodeBlock",
  "FencedCode",
  "ProcessingInstructionBlock",
  "CommentBlock",
  "Link",
  "Image",
]);

/** Tag names after a `<` in Markdown text (not in code, comments or links). */
function tagCompletion(
  html: HtmlOnDemand,
): (context: CompletionContext) => CompletionResult | null | Promise<CompletionResult | null> {
  return (context) => {
    const { state, pos } = context;
    const m = /<[:\-.\w\u00b7-\uffff]*$/.exec(state.sliceDoc(pos - 25, pos));
    if (!m) return null;
    for (
      let node: SyntaxNode | null = syntaxTree(state).resolveInner(pos, -1);
      node && !node.type.isTop;
      node = node.parent
    )
      if (NOT_TAG_CONTEXT.has(node.name)) return null;
    const result = (parts: HtmlParts | null): CompletionResult | null =>
      parts && {
        from: pos - m[0].length,
        to: pos,
        options: parts.tagNames(),
        validFor: /^<[:\-.\w\u00b7-\uffff]*$/,
      };
    return html.parts ? result(html.parts) : html.load().then(result);
  };
}

/**
 * Markdown on `base` with `extensions`, fences in `codeLanguages`, and HTML from `html`: once that has
 * loaded, the same editor as `markdown({ base, codeLanguages, extensions })` of @codemirror/lang-markdown.
 */
export function markdownWithHtml(
  html: HtmlOnDemand,
  codeLanguages: readonly LanguageDescription[] | undefined,
  extensions: MarkdownExtension,
  base: Language = markdownLanguage,
): LanguageSupport {
  const parser = (base.parser as MarkdownParser).configure([
    extensions,
    parseCode({ codeParser: codeParser(codeLanguages), htmlParser: html.parser }),
  ]);
  const lang = new Language(base.data, parser, [], "markdown");
  const loadIntoEditor = ViewPlugin.define((view) => {
    let live = true;
    if (!html.parts)
      void html.loadSoon().then((parts) => {
        if (parts && live && html.slot.get(view.state) !== parts.tags.support)
          view.dispatch({ effects: html.slot.reconfigure(parts.tags.support) });
      });
    return {
      destroy() {
        live = false;
      },
    };
  });
  return new LanguageSupport(lang, [
    html.slot.of(html.parts ? html.parts.tags.support : []),
    headingFold,
    pasteURLAsLink,
    Prec.high(keymap.of(markdownKeymap)),
    lang.data.of({ autocomplete: tagCompletion(html) }),
    loadIntoEditor,
  ]);
}

/** The page's one loader of the HTML package. */
export const pageHtml = new HtmlOnDemand(() => import("@codemirror/lang-html"));

/**
 * Markdown in a fence of Markdown, as lang-markdown's `markdown()` without options makes it. The build
 * gives it to the languages' list in place of that one, whose module would bring the HTML package into
 * the start.
 */
export function markdown(): LanguageSupport {
  return markdownWithHtml(pageHtml, undefined, [], commonmarkLanguage);
}
