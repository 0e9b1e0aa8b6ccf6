// What the start needs of the starter packs: their ids, and a source that loads their texts, every
// language's, only when a pack is chosen on the first start.
import {
  registerStarterPacks,
  type StarterPackId,
} from "../documents/starter";

export const starterPackIds: readonly StarterPackId[] = [
  "dev",
  "marketing",
  "support",
];

registerStarterPacks(async (id, lang) =>
  (await import(".")).packWithOrigins(id, lang),
);
