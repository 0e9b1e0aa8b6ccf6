// The texts this device keeps of its team: every entry it read or wrote and the team record, read once
// per start and written when one is added, to put back what the folder loses. A file of another shape
// is copied aside before it is first written over.
import { keepOriginal, loadStoreFile, saveStoreFile } from "../documents/persistence";
import { readHeld } from "./config";
import { parseEnvelope } from "./crypto";
import type { TeamFolder } from "./folder";

/** The texts of the entries this device read and wrote, and the team record's. */
export const TEAM_OWN_FILE = "team-own.json";

interface Held {
  member: string;
  texts: Set<string>;
  record: string | null;
  aside: boolean;
}

export function keptTexts() {
  let held: Held | null = null;
  async function heldFor(member: string): Promise<Held> {
    if (held?.member !== member) {
      const raw = await loadStoreFile(TEAM_OWN_FILE).catch(() => undefined);
      const kept = readHeld(raw, member);
      held = {
        member,
        texts: new Set([...kept.entries, ...kept.others]),
        record: kept.record,
        aside:
          raw !== undefined &&
          raw !== null &&
          (kept.foreign || (!kept.entries.length && !kept.others.length)),
      };
    }
    return held;
  }
  async function save(h: Held) {
    if (h.aside) {
      const copied = await keepOriginal(TEAM_OWN_FILE).then(
        () => true,
        () => false,
      );
      if (!copied) return;
      h.aside = false;
    }
    const texts = [...h.texts];
    const own = (t: string) => parseEnvelope(t)?.env.author === h.member;
    await saveStoreFile(TEAM_OWN_FILE, {
      member: h.member,
      entries: texts.filter(own),
      others: texts.filter((t) => !own(t)),
      ...(h.record ? { record: h.record } : {}),
    });
  }
  return {
    heldFor,
    forgetAll: () => {
      held = null;
    },
    keep: async (member: string, texts: Iterable<string>, record?: string) => {
      const h = await heldFor(member);
      const size = h.texts.size;
      for (const t of texts) h.texts.add(t);
      const newRecord = record !== undefined && record !== h.record;
      if (newRecord) h.record = record;
      if (h.texts.size === size && !newRecord) return;
      await save(h).catch((e: unknown) =>
        console.error("team-own.json:", e instanceof Error ? e.message : e),
      );
    },
    /** What the folder of the member's team is given of these texts. */
    forFolder: (member: string): Pick<TeamFolder, "kept" | "record" | "keep" | "forget"> => {
      const h = held?.member === member ? held : null;
      return {
        kept: h ? [...h.texts] : [],
        ...(h?.record ? { record: h.record } : {}),
        // Kept before it is written: a text that fails to be kept is not written at all.
        keep: async (text) => {
          const k = await heldFor(member);
          k.texts.add(text);
          await save(k);
        },
        forget: async (text) => {
          const k = await heldFor(member);
          if (k.texts.delete(text)) await save(k).catch(() => {});
        },
      };
    },
  };
}
