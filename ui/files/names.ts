import { shownTitle, type Tab } from "../documents/model";
import { translate } from "../platform/texts";

/** The name a tab's files start from: "Untitled" while its title is automatic. */
export function fileTitle(tab: Pick<Tab, "title" | "autoTitle">): string {
  return tab.autoTitle ? translate("common.untitled") : shownTitle(tab.title);
}

export const PROMPT_EXT = ".vldoc";
export const PROJECT_EXT = ".vlproj";

export function baseName(path: string): string {
  return path.slice(
    Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1,
  );
}

export function stemName(path: string): string {
  const base = baseName(path);
  const dot = base.lastIndexOf(".");
  return dot < 0 ? base : base.slice(0, dot);
}

export const isPromptFile = (path: string) =>
  path.toLowerCase().endsWith(PROMPT_EXT);
export const isProjectFile = (path: string) =>
  path.toLowerCase().endsWith(PROJECT_EXT);

/** A chosen save path without an extension gets `ext`. */
export function withExtension(path: string, ext: string): string {
  return /\.[^./\\]+$/.test(path) ? path : path + ext;
}
