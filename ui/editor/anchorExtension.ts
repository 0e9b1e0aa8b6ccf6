import type { Extension } from "@codemirror/state";
import type { Anchor } from "../documents/model";
import { anchorDecorations, hoverHandlers } from "./anchorDisplay";
import { anchorCore } from "./anchors";
import { watchSources } from "./references";

/** Everything of locked references and image anchors that lives in one tab's editor. */
export function anchorExtension(
  tabId: string,
  stored: readonly Anchor[],
): Extension {
  watchSources();
  return [anchorCore(tabId, stored), anchorDecorations, hoverHandlers];
}
