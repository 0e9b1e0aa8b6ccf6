import type { Tab } from "../documents/model";
import { translate } from "../texts";

/** The name a tab's files start from: "Untitled" while its title is automatic. */
export function fileTitle(tab: Pick<Tab, "title" | "autoTitle">): string {
  return tab.autoTitle ? translate("common.untitled") : tab.title;
}
