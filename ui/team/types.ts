// The team's data as the replay builds it, and the entries it is built from.
import type { Envelope, PublicIdentity } from "./crypto";
import type { Head } from "./folder";
import type { WrappedKey } from "./keys";
import type { TeamRecord } from "./records";
import type { TeamLogs } from "./logFiles";

export type Right = "read" | "edit" | "manage";

export interface Member {
  id: string;
  name: string;
  admin?: true;
  removed?: true;
}
export interface Group {
  id: string;
  name: string;
  memberIds: string[];
}
export interface Area {
  id: string;
  name: string;
  noExport?: true;
}
export interface Subject {
  kind: "member" | "group";
  id: string;
}
export interface Grant {
  areaId: string;
  subject: Subject;
  right: Right;
}
export interface TeamState {
  members: Member[];
  groups: Group[];
  areas: Area[];
  grants: Grant[];
  leaseHours: number;
}

export interface EntryRecord {
  seq: number;
  prev: string | null;
  deps: Record<string, number>;
  kind: string;
  data: unknown;
  at: number;
  /** On an entry that republishes one the folder lost: that entry's number and digest. */
  redo?: Head;
}

export interface LogEntry {
  author: string;
  record: EntryRecord;
  env: Envelope;
  text: string;
  /** Of the text, as the next entry's `prev` names it. */
  digest: string;
  /** Set when the entry is refused as it was read: it takes its place in the order, and no effect. */
  refused?: ReasonCode;
}

/** Why an entry did not take effect: an id, shown through the text tables. */
export const REASON_CODES = [
  "gap",
  "broken",
  "unknown",
  "noRight",
  "badMember",
  "memberUnknown",
  "badName",
  "lastAdmin",
  "self",
  "badGroup",
  "badArea",
  "areaUnknown",
  "badGrant",
  "badRight",
  "badLease",
  "badKeys",
  "badContent",
  "noAuthor",
  "badSig",
  "keyMismatch",
  "concurrent",
  "waiting",
  "cut",
  "changed",
] as const;
export type ReasonCode = (typeof REASON_CODES)[number];

export interface Rejection {
  author: string;
  seq: number;
  reason: ReasonCode;
}

export interface ContentSlot {
  sealed: { gen: number; iv: string; data: string } | null;
  author: string;
  seq: number;
}

export interface TeamEvent {
  author: string;
  seq: number;
  kind: string;
  data: unknown;
  at?: number;
  error?: ReasonCode;
}

export interface Replay {
  genesis: TeamRecord;
  team: TeamState;
  identities: Record<string, PublicIdentity>;
  tips: Record<string, number>;
  /** Every author's last valid entry, for the device to hold the folder to next time. */
  heads: Record<string, Head>;
  keys: WrappedKey[];
  content: Record<string, Record<string, ContentSlot>>;
  rejected: Rejection[];
  pending: Rejection[];
  events: TeamEvent[];
  /** Names in log/ that are no folder of a log, passed over. */
  notLogs: string[];
  /** The texts of the entries of the author asked for, by number. */
  own?: Map<number, string>;
  /** Per author, the number of the last entry the replay took, accepted or refused: what may be named as seen. */
  taken: Record<string, number>;
  /** The texts of every entry read in a chain, for the device to keep. */
  texts: string[];
  /** The authors whose entry this device accepted last is nowhere to be found any more. */
  rolledBack: Rejection[];
  /** What the replay read, for putting back what the folder lost without reading it all again. */
  read?: { logs: TeamLogs; recordAtPlace: boolean };
}

