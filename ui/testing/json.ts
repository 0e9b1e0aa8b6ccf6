/** The JSON object a text holds; anything else fails the test at once. */
export function jsonObject(text: string | null | undefined): Record<string, unknown> {
  const value: unknown = JSON.parse(text ?? "null");
  if (typeof value !== "object" || value === null || Array.isArray(value))
    throw new Error(`not a JSON object: ${String(text)}`);
  return value as Record<string, unknown>;
}
