// Which code a pasted text or file carries: a pack code first, else a block code.
import {
  BLOCK_PREFIX,
  decodeBlockCode,
  decodePackCode,
  findCodeCandidates,
  PACK_PREFIX,
  type SharedPack,
} from "./codeData";
import { ShareError, type SharedBlock } from "./sharedData";

export type ImportProblem =
  "noCode" | "tooBig" | "invalid" | "file" | "fileTooLarge";

export type FoundCode =
  | { block: SharedBlock }
  | { pack: SharedPack }
  | { problem: ImportProblem | null };

async function firstDecoded<T>(
  candidates: string[],
  decode: (code: string) => Promise<T>,
): Promise<T | ImportProblem> {
  let size = false;
  for (const code of candidates) {
    try {
      return await decode(code);
    } catch (e) {
      if (e instanceof ShareError && e.reason === "size") size = true;
    }
  }
  return size ? "tooBig" : "invalid";
}

export async function findCode(text: string): Promise<FoundCode> {
  if (text.trim() === "") return { problem: null };
  if (text.includes(PACK_PREFIX)) {
    const candidates = findCodeCandidates(text, PACK_PREFIX);
    if (candidates.length > 0) {
      const pack = await firstDecoded(candidates, decodePackCode);
      return typeof pack === "string" ? { problem: pack } : { pack };
    }
  }
  const candidates = findCodeCandidates(text, BLOCK_PREFIX);
  if (candidates.length === 0) return { problem: "noCode" };
  const block = await firstDecoded(candidates, decodeBlockCode);
  return typeof block === "string" ? { problem: block } : { block };
}
