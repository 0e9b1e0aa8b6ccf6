// `{{name}}` variables: two braces, optional white space, a name of ASCII letters, digits, "_", "."
// or "-", optional white space, two braces. The name alone identifies a variable.

const pattern = () => /\{\{\s*([A-Za-z0-9_.-]+)\s*\}\}/g;

export interface VariableAt {
  name: string;
  from: number;
  to: number;
}

export function findVariables(text: string): VariableAt[] {
  return [...text.matchAll(pattern())].map((m) => ({ name: m[1], from: m.index!, to: m.index! + m[0].length }));
}

/** The distinct names in order of first appearance. */
export function listVariables(text: string): string[] {
  return [...new Set(findVariables(text).map((v) => v.name))];
}

/** Each name with its number of occurrences, in order of first appearance. */
export function countVariables(text: string): [string, number][] {
  const counts = new Map<string, number>();
  for (const v of findVariables(text)) counts.set(v.name, (counts.get(v.name) ?? 0) + 1);
  return [...counts];
}

/** Every variable replaced by its value; a name without a value becomes nothing. */
export function fillVariables(text: string, values: Record<string, string | undefined>): string {
  return text.replace(pattern(), (_m, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? (values[name] ?? "") : "",
  );
}

/** Whether the range touches a variable: it holds a brace pair, or overlaps a variable on its lines. */
export function touchesVariable(text: string, a: number, b: number): boolean {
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
