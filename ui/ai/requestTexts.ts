// The page's text work around an AI request: what is sent, the protected placeholders of locked
// references, the fixed instruction texts, and the checks an answer must pass before it is applied.
import type { Anchor } from "../documents/model";
import { countVariables } from "../editor/variables";

export type AiMode = "generate" | "improve";
export type HeldKind = "block" | "tab" | "image";

export interface HeldRef {
  anchor: Anchor;
  placeholder: string;
  kind: HeldKind;
  title: string;
  rev?: string;
  ownLine: { before: boolean; after: boolean };
}

export interface SourcePart {
  from: number;
  to: number;
  text: string;
}

export interface AiSource {
  from: number;
  to: number;
  original: string;
  sent: string;
  held: HeldRef[];
  parts: SourcePart[];
}

export interface PlaceholderLabels {
  block: string;
  tab: string;
  image: string;
}

export interface EditorChange {
  from: number;
  to: number;
  insert: string;
}

export const PRESETS = {
  shorter: "Make the text shorter. Keep the meaning and all important details.",
  clearer: "Make the text clearer and easier to understand. Keep the meaning.",
  formal: "Rewrite the text in a more formal tone. Keep the meaning.",
} as const;
export type Preset = keyof typeof PRESETS | "custom";
export const PRESET_ORDER: Preset[] = ["shorter", "clearer", "formal", "custom"];

/** The instruction of a preset; "custom" is the user's own text, trimmed. */
export function presetInstruction(preset: Preset, custom: string): string {
  return preset === "custom" ? custom.trim() : PRESETS[preset];
}

export function placeholderTitle(title: string): string {
  return title.replace(/[[\]\r\n]+/g, " ").replace(/\s+/g, " ").trim().slice(0, 40);
}

export function holdReferences(
  doc: string,
  from: number,
  to: number,
  anchors: Anchor[],
  labels: PlaceholderLabels,
): AiSource | "partial" {
  const inside: Anchor[] = [];
  for (const a of anchors) {
    if (a.to <= from || a.from >= to) continue;
    if (a.from >= from && a.to <= to) inside.push(a);
    else return "partial";
  }
  inside.sort((x, y) => x.from - y.from);
  const held: HeldRef[] = inside.map((anchor, i) => {
    const kind: HeldKind = !anchor.ref ? "image" : anchor.ref.kind;
    const title = anchor.ref ? placeholderTitle(anchor.ref.title) : "";
    const label = labels[kind];
    const placeholder = `[${label} ${i + 1}${title ? `: ${title}` : ""}]`;
    return {
      anchor,
      placeholder,
      kind,
      title,
      ...(kind === "block" ? { rev: anchor.ref!.rev } : {}),
      ownLine: {
        before: anchor.from === 0 || doc[anchor.from - 1] === "\n",
        after: anchor.to === doc.length || doc[anchor.to] === "\n",
      },
    };
  });
  const parts: SourcePart[] = [];
  let at = from;
  for (const h of held) {
    parts.push({ from: at, to: h.anchor.from, text: doc.slice(at, h.anchor.from) });
    at = h.anchor.to;
  }
  parts.push({ from: at, to, text: doc.slice(at, to) });
  const sent = parts.map((p, i) => p.text + (held[i]?.placeholder ?? "")).join("");
  return { from, to, original: doc.slice(from, to), sent, held, parts };
}

const RULE = "Keep the language of the user's text and its Markdown formatting.";

export function buildAiMessages(
  mode: AiMode,
  instruction: string,
  sent: string,
  hasReferences: boolean,
  hasVariables: boolean,
): { role: "system" | "user"; content: string }[] {
  if (mode === "generate") {
    return [
      {
        role: "system",
        content:
          "You write text for the user. Reply with only the text itself: no introduction, no explanation, no quotes or code fences around it. " +
          RULE +
          " If the request is written in a language, answer in that language.",
      },
      { role: "user", content: instruction },
    ];
  }
  let system =
    "You edit text for the user. Reply with only the edited text: no introduction, no explanation, no quotes or code fences around it. " +
    RULE;
  if (hasReferences) {
    system +=
      " Parts in square brackets like [Block 1: Name] are protected placeholders for content you must not see or change: keep every placeholder exactly as written, exactly once, in the same order, and do not translate, explain or remove them.";
  }
  if (hasVariables) {
    system +=
      " Expressions like {{name}} are variables: keep each one exactly as written, with the same name, once for each time it appears, and do not translate, explain or remove them.";
  }
  return [
    { role: "system", content: system },
    { role: "user", content: `${instruction}\n\n<text>\n${sent}\n</text>` },
  ];
}

const FENCED = /^\s*```[^\n]*\n([\s\S]*)\n```\s*$/;

/** An "improve" answer as it will be checked: no fence the original did not have, the original's outer white space. */
export function cleanAiAnswer(answer: string, original: string): string {
  let text = answer.replace(/\r\n/g, "\n");
  const fenced = FENCED.exec(text);
  if (fenced && !/^\s*```/.test(original)) text = fenced[1];
  const lead = /^\s*/.exec(original)![0];
  const trail = original.length === lead.length ? "" : /\s*$/.exec(original)![0];
  return lead + text.trim() + trail;
}

export type PlaceholderProblem = { problem: "missing" | "duplicate" | "order"; placeholder: string } | null;

export function checkPlaceholders(answer: string, placeholders: string[]): PlaceholderProblem {
  let previous = -1;
  for (const placeholder of placeholders) {
    const first = answer.indexOf(placeholder);
    if (first === -1) return { problem: "missing", placeholder };
    if (answer.indexOf(placeholder, first + placeholder.length) !== -1) return { problem: "duplicate", placeholder };
    if (first < previous) return { problem: "order", placeholder };
    previous = first;
  }
  return null;
}

/** The first variable of the sent text whose count the answer does not keep, or null. */
export function checkVariables(sent: string, answer: string): string | null {
  const got = new Map(countVariables(answer));
  for (const [name, count] of countVariables(sent)) {
    if ((got.get(name) ?? 0) !== count) return name;
  }
  return null;
}

export function restoreReferences(source: AiSource, answer: string): EditorChange[] {
  const segments: string[] = [];
  let rest = answer;
  for (const h of source.held) {
    const at = rest.indexOf(h.placeholder);
    segments.push(rest.slice(0, at));
    rest = rest.slice(at + h.placeholder.length);
  }
  segments.push(rest);
  const last = segments.length - 1;
  const changes: EditorChange[] = [];
  segments.forEach((raw, i) => {
    let seg = raw;
    const before = source.held[i - 1];
    const after = source.held[i];
    if (before?.ownLine.after && !(i === last && seg === "") && !seg.startsWith("\n")) {
      seg = "\n" + seg.replace(/^[ \t]+/, "");
    }
    if (after?.ownLine.before && !(i === 0 && seg === "") && !seg.endsWith("\n")) {
      seg = seg.replace(/[ \t]+$/, "") + "\n";
    }
    const part = source.parts[i];
    if (part.text !== seg) changes.push({ from: part.from, to: part.to, insert: seg });
  });
  return changes;
}
