// Markdown formatting as pure text transformations: each command toggles, so a second use takes
// back what the first added. Positions count UTF-16 code units, as the editor does.

export type FormatKind =
  | "h1"
  | "h2"
  | "h3"
  | "bold"
  | "italic"
  | "ul"
  | "ol"
  | "quote"
  | "codeblock";

export const FORMAT_KINDS: FormatKind[] = [
  "h1",
  "h2",
  "h3",
  "bold",
  "italic",
  "ul",
  "ol",
  "quote",
  "codeblock",
];

/** One replacement and the selection after it (positions in the new text). */
export interface FormatResult {
  from: number;
  to: number;
  insert: string;
  anchor: number;
  head: number;
}

const HEADING = /^(#{1,6})[ \t]+/;
const BULLET = /^([ \t]*)[-*+][ \t]+/;
const NUMBER = /^([ \t]*)\d+[.)][ \t]+/;
const QUOTE = /^>[ \t]?/;
const SPAN = {
  bold: () => /\*\*(?!\*)(.+?)(?<!\*)\*\*/g,
  italic: () => /(?<!\*)\*(?=[^\s*])(.+?)(?<=[^\s*])\*(?!\*)/g,
};

export const lineStartOf = (text: string, p: number) =>
  text.lastIndexOf("\n", p - 1) + 1;

export function lineEndOf(text: string, p: number): number {
  const nl = text.indexOf("\n", p);
  return nl === -1 ? text.length : nl;
}

/** The selected lines: from the start of the first to the end of the last (a selection ending after a break stops before it). */
export function selectedLines(
  text: string,
  from: number,
  to: number,
): { start: number; end: number } {
  const start = lineStartOf(text, from);
  const end = to > from && text[to - 1] === "\n" ? to - 1 : lineEndOf(text, to);
  return { start, end };
}

const ordered = (a: number, b: number) => (a <= b ? [a, b] : [b, a]);

/** The span of the kind whose range, markers included, holds the whole selection. */
function spanAround(
  text: string,
  from: number,
  to: number,
  kind: "bold" | "italic",
) {
  const lineStart = lineStartOf(text, from);
  return spanInLine(
    text.slice(lineStart, lineEndOf(text, from)),
    lineStart,
    from,
    to,
    kind,
  );
}

/** The same, given the selection's first line: its text, which starts at `lineStart`. */
function spanInLine(
  line: string,
  lineStart: number,
  from: number,
  to: number,
  kind: "bold" | "italic",
) {
  if (to > lineStart + line.length) return null;
  for (const m of line.matchAll(SPAN[kind]())) {
    const start = lineStart + m.index;
    const end = start + m[0].length;
    if (start <= from && to <= end) return { start, end, inner: m[1] };
  }
  return null;
}

export function toggleInline(
  text: string,
  from: number,
  to: number,
  kind: "bold" | "italic",
): FormatResult {
  const m = kind === "bold" ? "**" : "*";
  const n = m.length;
  const span = spanAround(text, from, to, kind);
  if (span) {
    const lo = span.start;
    const hi = span.start + span.inner.length;
    const hold = (p: number) => Math.min(hi, Math.max(lo, p - n));
    return {
      from: span.start,
      to: span.end,
      insert: span.inner,
      anchor: hold(from),
      head: hold(to),
    };
  }
  if (
    from === to &&
    text.slice(from - n, from) === m &&
    text.slice(to, to + n) === m &&
    (kind === "bold" || (text[from - n - 1] !== "*" && text[to + n] !== "*"))
  ) {
    return {
      from: from - n,
      to: to + n,
      insert: "",
      anchor: from - n,
      head: from - n,
    };
  }
  const selected = text.slice(from, to);
  if (
    selected.length > 2 * n &&
    selected.startsWith(m) &&
    selected.endsWith(m) &&
    (kind === "bold" ||
      (!selected.startsWith("**") && !selected.endsWith("**")))
  ) {
    const inner = selected.slice(n, -n);
    return { from, to, insert: inner, anchor: from, head: from + inner.length };
  }
  let start = from;
  let end = to;
  if (start < end && lineStartOf(text, start) === start) {
    for (const re of [HEADING, BULLET, NUMBER, QUOTE]) {
      const p = re.exec(selected);
      if (p && p[0].length < end - start) {
        start += p[0].length;
        break;
      }
    }
  }
  while (start < end && /\s/.test(text[start])) start++;
  while (end > start && /\s/.test(text[end - 1])) end--;
  if (start === end) start = end = from;
  const inner = text.slice(start, end);
  return {
    from: start,
    to: end,
    insert: m + inner + m,
    anchor: start + n,
    head: start + n + inner.length,
  };
}

type LineKind = "h1" | "h2" | "h3" | "ul" | "ol" | "quote";

export function toggleLinePrefix(
  text: string,
  from: number,
  to: number,
  kind: LineKind,
): FormatResult {
  const { start, end } = selectedLines(text, from, to);
  const lines = text.slice(start, end).split("\n");
  let counting = lines
    .map((l, i) => (l.trim() !== "" ? i : -1))
    .filter((i) => i >= 0);
  if (counting.length === 0) counting = [0];
  const level = kind === "h1" ? 1 : kind === "h2" ? 2 : kind === "h3" ? 3 : 0;
  const has = (line: string) => {
    if (level) return HEADING.exec(line)?.[1].length === level;
    if (kind === "ul") return BULLET.test(line);
    if (kind === "ol") return NUMBER.test(line);
    return QUOTE.test(line);
  };
  const remove = counting.every((i) => has(lines[i]));
  const plan = new Map<
    number,
    { indent: number; old: number; prefix: string }
  >();
  let number = 0;
  for (const i of counting) {
    const line = lines[i];
    if (level) {
      const h = HEADING.exec(line);
      plan.set(i, {
        indent: 0,
        old: h ? h[0].length : 0,
        prefix: remove ? "" : "#".repeat(level) + " ",
      });
    } else if (kind === "quote") {
      const q = QUOTE.exec(line);
      plan.set(i, {
        indent: 0,
        old: q ? q[0].length : 0,
        prefix: remove ? "" : q ? q[0] : "> ",
      });
    } else {
      const p = BULLET.exec(line) ?? NUMBER.exec(line);
      const indent = p ? p[1].length : /^[ \t]*/.exec(line)![0].length;
      const old = p ? p[0].length - p[1].length : 0;
      number++;
      plan.set(i, {
        indent,
        old,
        prefix: remove ? "" : kind === "ul" ? "- " : `${number}. `,
      });
    }
  }
  const out: string[] = [];
  const starts: number[] = [];
  const shifts: number[] = [];
  let at = start;
  let shift = 0;
  lines.forEach((line, i) => {
    starts.push(at);
    shifts.push(shift);
    const p = plan.get(i);
    if (p) {
      out.push(
        line.slice(0, p.indent) + p.prefix + line.slice(p.indent + p.old),
      );
      shift += p.prefix.length - p.old;
    } else out.push(line);
    at += line.length + 1;
  });
  const map = (pos: number) => {
    if (pos > end) return pos + shift;
    let i = starts.length - 1;
    while (i > 0 && starts[i] > pos) i--;
    const off = pos - starts[i];
    const p = plan.get(i);
    if (!p || off <= p.indent) return pos + shifts[i];
    if (off < p.indent + p.old)
      return starts[i] + shifts[i] + p.indent + p.prefix.length;
    return pos + shifts[i] + p.prefix.length - p.old;
  };
  return {
    from: start,
    to: end,
    insert: out.join("\n"),
    anchor: map(from),
    head: map(to),
  };
}

const isFence = (line: string) => line.trim() === "```";

export function toggleCodeBlock(
  text: string,
  from: number,
  to: number,
): FormatResult {
  const { start, end } = selectedLines(text, from, to);
  const a = text.slice(start, end);
  if (start > 0 && end < text.length) {
    const prevStart = lineStartOf(text, start - 1);
    const nextEnd = lineEndOf(text, end + 1);
    if (
      text.slice(prevStart, start - 1).startsWith("```") &&
      isFence(text.slice(end + 1, nextEnd))
    ) {
      return {
        from: prevStart,
        to: nextEnd,
        insert: a,
        anchor: prevStart,
        head: prevStart + a.length,
      };
    }
  }
  const lines = a.split("\n");
  if (
    lines.length >= 2 &&
    lines[0].startsWith("```") &&
    isFence(lines[lines.length - 1])
  ) {
    const inner = lines.slice(1, -1).join("\n");
    return {
      from: start,
      to: end,
      insert: inner,
      anchor: start,
      head: start + inner.length,
    };
  }
  if (from === to && a.trim() !== "") {
    return {
      from: end,
      to: end,
      insert: "\n```\n\n```",
      anchor: end + 5,
      head: end + 5,
    };
  }
  return {
    from: start,
    to: end,
    insert: "```\n" + a + "\n```",
    anchor: start + 4,
    head: start + 4 + a.length,
  };
}

export function toggleMarkdown(
  text: string,
  a: number,
  b: number,
  kind: FormatKind,
): FormatResult {
  const [from, to] = ordered(a, b);
  if (kind === "bold" || kind === "italic")
    return toggleInline(text, from, to, kind);
  if (kind === "codeblock") return toggleCodeBlock(text, from, to);
  return toggleLinePrefix(text, from, to, kind);
}

/** Whether a line opens or closes a fence: one that begins with three backticks. */
export const isFenceLine = (line: string) => line.startsWith("```");

/** The kinds in force at the selection, for the toolbar's pressed buttons. */
export function activeFormats(
  text: string,
  a: number,
  b: number,
): Set<FormatKind> {
  const [from, to] = ordered(a, b);
  const lineStart = lineStartOf(text, from);
  let fences = 0;
  for (
    let i = text.indexOf("```");
    i !== -1 && i < lineStart;
    i = text.indexOf("```", i + 3)
  )
    if (i === 0 || text.charCodeAt(i - 1) === 10) fences++;
  return formatsOnLine(
    text.slice(lineStart, lineEndOf(text, from)),
    lineStart,
    from,
    to,
    fences % 2 === 1,
  );
}

/**
 * The same from the selection's first line alone (its text, which starts at
 * `lineStart`) and whether the fences on the lines above leave one open, so
 * that the editor need not hand over its whole text with every key.
 */
export function formatsOnLine(
  line: string,
  lineStart: number,
  a: number,
  b: number,
  inFence: boolean,
): Set<FormatKind> {
  const [from, to] = ordered(a, b);
  const on = new Set<FormatKind>();
  const h = HEADING.exec(line);
  if (h && h[1].length <= 3) on.add(`h${h[1].length}` as FormatKind);
  if (BULLET.test(line)) on.add("ul");
  if (NUMBER.test(line)) on.add("ol");
  if (QUOTE.test(line)) on.add("quote");
  if (spanInLine(line, lineStart, from, to, "bold")) on.add("bold");
  if (spanInLine(line, lineStart, from, to, "italic")) on.add("italic");
  if (inFence) on.add("codeblock");
  return on;
}
