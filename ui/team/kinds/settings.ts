// The team's lease: how long a device shows the team without reaching the folder.
import { isObject } from "../logFiles";
import { refused } from "./kind";
import type { EntryKind } from "./kind";

export const leaseSet: EntryKind<{ hours: number }> = {
  parse: (d) => {
    const h = isObject(d) ? d.hours : undefined;
    return typeof h === "number" && Number.isFinite(h) && h >= 1 && h <= 2160 ? { hours: h } : refused("badLease");
  },
  apply: (w, c) => {
    w.team.leaseHours = c.hours;
    return null;
  },
  describe: (d) => (typeof d.hours === "number" ? [{ kind: "lease", hours: d.hours }] : []),
  text: (t, w, who) => (w.kind === "lease" ? t("team.audit.lease", { who, hours: w.hours }) : ""),
};
