/** A pack as its language writes it: the kinds follow from the order (eight blocks, then four templates). */
export interface PackText {
  folder: string;
  blocks: { title: string; content: string }[];
  prompts: { title: string; content: string }[];
}

/** A Markdown text from its lines, ending with a line break. */
export const md = (...lines: string[]): string => lines.join("\n") + "\n";
