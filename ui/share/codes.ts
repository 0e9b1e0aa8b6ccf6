// Share codes and the texts and file names a shared block leaves in; the decoding itself lives apart
// from the page's texts, for a worker to run.
import { translate } from "../platform/texts";
import type { SharedBlock } from "./sharedData";

export * from "./codeData";

/** The fenced content, the footer line and, when given, the code. */
export function shareText(block: SharedBlock, code?: string): string {
  const longest = Math.max(
    0,
    ...(block.content.match(/`+/g) ?? []).map((r) => r.length),
  );
  const fence = "`".repeat(Math.max(3, longest + 1));
  const footer = translate(
    block.kind === "template" ? "share.footerTemplate" : "share.footerBlock",
    // The title last: a placeholder written in it stays as it is.
    { version: block.version, title: block.title },
  );
  const lines = [fence, block.content.replace(/\n+$/, ""), fence, footer];
  if (code) lines.push(code);
  return lines.join("\n") + "\n";
}

export function shareFileName(title: string): string {
  const stem = title
    // eslint-disable-next-line no-control-regex
    .replace(/[\\/:*?"<>|\u0000-\u001f]+/g, " ")
    .replace(/\s+/g, " ")
    .trim()
    .slice(0, 80);
  return `${stem || "Baustein"}.vlshare`;
}

/** The path as chosen, or with ".vlshare" when it has no extension. */
export function withShareExtension(path: string): string {
  return /\.[^./\\]+$/.test(path) ? path : `${path}.vlshare`;
}
