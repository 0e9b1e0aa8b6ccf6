// Clean-up of what the recogniser read.

const CANDIDATE = /^(\s*)([^\p{L}\s]{1,2})\s+(?=\S)/u;
const LIST_MARKER = /^(?:[-*•+>–—]|\d{1,3}[.)])$/u;

const strayCandidate = (line: string): string | null => {
  const m = CANDIDATE.exec(line);
  return m && !LIST_MARKER.test(m[2]) ? m[2] : null;
};

/**
 * Removes list bullets read as stray symbols: only when most lines begin with one, and never real list
 * markers or a run of line numbers.
 */
export function stripStrayBullets(text: string): string {
  const lines = text.split("\n");
  const filled = lines.filter((l) => /\S/u.test(l));
  if (filled.length < 3) return text;
  const candidates = filled
    .map(strayCandidate)
    .filter((c): c is string => c !== null);
  if (candidates.length < 3 || candidates.length < 0.6 * filled.length)
    return text;
  const numbers = candidates.map((c) => parseInt(c, 10));
  if (
    numbers.every(
      (n, i) => !Number.isNaN(n) && (i === 0 || n === numbers[i - 1] + 1),
    )
  )
    return text;
  return lines
    .map((l) => (strayCandidate(l) === null ? l : l.replace(CANDIDATE, "")))
    .join("\n");
}

/** The recogniser's plain text as it goes into the prompt. */
export function cleanRecognizedText(raw: string): string {
  const text = raw.replace(/\r/g, "").replace(/[ \t]+$/gm, "");
  return stripStrayBullets(text)
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}
