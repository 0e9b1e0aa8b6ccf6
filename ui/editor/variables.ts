// `{{name}}` variables: two braces, optional white space, a name of ASCII letters, digits, "_", "."
// or "-", optional white space, two braces. The name alone identifies a variable.

const pattern = () => /\{\{\s*([\w.-]+)\s*\}\}/g;

export const variablePattern = pattern();

export interface VariableAt {
  name: string;
  from: number;
  to: number;
}

export function findVariables(text: string): VariableAt[] {
  return [...text.matchAll(pattern())].map((m) => ({
    name: m[1],
    from: m.index,
    to: m.index + m[0].length,
  }));
}

/** The distinct names in order of first appearance. */
export function listVariables(text: string): string[] {
  return [...new Set(findVariables(text).map((v) => v.name))];
}

/** Each name with its number of occurrences, in order of first appearance. */
export function countVariables(text: string): [string, number][] {
  const counts = new Map<string, number>();
  for (const v of findVariables(text))
    counts.set(v.name, (counts.get(v.name) ?? 0) + 1);
  return [...counts];
}

/** Every variable replaced by its value; a name without a value becomes nothing. */
export function fillVariables(
  text: string,
  values: Record<string, string | undefined>,
): string {
  return text.replace(pattern(), (_m, name: string) =>
    Object.hasOwn(values, name) ? (values[name] ?? "") : "",
  );
}

/** Whether the range cuts into variable syntax: it holds a brace pair, or overlaps a variable on its lines. */
export function selectionCutsVariable(
  text: string,
  a: number,
  b: number,
): boolean {
  const from = Math.min(a, b);
  const to = Math.max(a, b);
  const inside = text.slice(from, to);
  if (inside.includes("{{") || inside.includes("}}")) return true;
  const lineStart = text.lastIndexOf("\n", from - 1) + 1;
  const nl = text.indexOf("\n", to);
  const lineEnd = nl === -1 ? text.length : nl;
  return findVariables(text.slice(lineStart, lineEnd)).some(
    (v) => v.from + lineStart < to && v.to + lineStart > from,
  );
}

export function estimateTokens(text: string): number {
  return Math.ceil(text.length / 4);
}

/** The name offered for a selected text: lower case, runs of other than letters and digits as "_". */
export function suggestVariableName(selected: string): string {
  return selected
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, "_")
    .replace(/^_+|_+$/g, "")
    .slice(0, 24);
}

/** What the user typed as a name, made a valid one; "" when nothing is left. */
export function cleanVariableName(typed: string): string {
  return typed
    .trim()
    .replace(/[^A-Za-z0-9_.-]+/g, "_")
    .replace(/^_+|_+$/g, "");
}

/** The token estimate as the rail writes it: thousands with one decimal and "k". */
export function shortTokens(tokens: number, english: boolean): string {
  if (tokens < 1000) return String(tokens);
  const k = (Math.round(tokens / 100) / 10).toFixed(1);
  return `${english ? k : k.replace(".", ",")}k`;
}
