// Every kind of entry by its name in the log.
import { areaCreate, areaUpdate, grantSet } from "./areas";
import { groupRemove, groupSet } from "./groups";
import { content, keys } from "./items";
import type { EntryKind } from "./kind";
import { memberAdd, memberRemove, memberUpdate } from "./members";
import { leaseSet } from "./settings";

// Each module's change type is its own; the table holds them alike.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export const KINDS: Record<string, EntryKind<any>> = {
  "member-add": memberAdd,
  "member-update": memberUpdate,
  "member-remove": memberRemove,
  "group-set": groupSet,
  "group-remove": groupRemove,
  "area-create": areaCreate,
  "area-update": areaUpdate,
  "grant-set": grantSet,
  "lease-set": leaseSet,
  keys,
  content,
};

/** The kind's module, for a name the log may hold: only its own names, never the object's. */
export const kindOf = (kind: string): EntryKind<unknown> | undefined =>
  Object.hasOwn(KINDS, kind) ? (KINDS[kind] as EntryKind<unknown>) : undefined;
