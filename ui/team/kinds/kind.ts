// What each kind of entry is: how its data is read, what it changes, and how the activity view and the
// dialog tell of it. The replay, the audit rows and the dialog's sentences all go through these.
import type { PublicIdentity } from "../crypto";
import type { WrappedKey } from "../keys";
import type { ContentSlot, ReasonCode, TeamState } from "../types";

export interface World {
  team: TeamState;
  identities: Record<string, PublicIdentity>;
  keys: WrappedKey[];
  content: Record<string, Record<string, ContentSlot>>;
}

export type RowWhat =
  | { kind: "member-add"; name: string; admin: boolean }
  | { kind: "member-rename"; name: string }
  | { kind: "member-admin"; name: string; admin: boolean }
  | { kind: "member-remove"; name: string }
  | { kind: "group-set"; name: string; n: number }
  | { kind: "group-remove"; name: string }
  | { kind: "area-create"; name: string }
  | { kind: "area-rename"; name: string }
  | { kind: "area-lock"; area: string; locked: boolean }
  | { kind: "grant"; who: string; area: string; right: string | null }
  | { kind: "lease"; hours: number }
  | {
      kind: "item";
      op: "create" | "update" | "delete";
      type: "prompt" | "block";
      title?: string;
      area: string;
    };

/** The names as they were when an entry was made, which the activity view follows entry by entry. */
export interface Names {
  members: Map<string, string>;
  groups: Map<string, string>;
  areas: Map<string, string>;
  /** For content: the titles and the items present so far, by "area|item". */
  titles: Map<string, string>;
  present: Set<string>;
  /** Opens an item's sealed text for its title, where this device holds the key. */
  title: (areaId: string, itemId: string, sealed: unknown) => Promise<string | null>;
}

export type Translate = (key: string, params?: Record<string, string | number>) => string;

export interface EntryKind<T> {
  /** The data as a typed record, or why it is no valid change of this kind. */
  parse(data: unknown): T | { refused: ReasonCode };
  /** Applies a parsed change whose author the rule book allowed; a refusal changes nothing. */
  apply(w: World, change: T, author: string, seq: number): ReasonCode | null;
  /** The activity rows of the entry, from its raw data (a refused entry is shown too). */
  describe(data: Record<string, unknown>, names: Names, ok: boolean): RowWhat[] | Promise<RowWhat[]>;
  /** The dialog's sentence for a row this kind described. */
  text(t: Translate, what: RowWhat, who: string): string;
}

export const str = (v: unknown): v is string => typeof v === "string";
export const nameOf = (m: Map<string, string>, id: unknown) => (str(id) ? (m.get(id) ?? "?") : "?");
export const refused = (reason: ReasonCode) => ({ refused: reason });
export const activeMember = (t: TeamState, id: unknown) => t.members.find((m) => m.id === id && !m.removed);
