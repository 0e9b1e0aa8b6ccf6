// @vitest-environment node
// The team protocol against a hostile member, checked by machine: random sequences of honest work,
// crashes and attacks, shrunk to the shortest that breaks a promise.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { HOSTILE_KINDS, HOSTILE_OPS, check, newWorld, runSteps, settle } from "../testing/teamAdversary";
import type { HonestOp, HostileOp, Step } from "../testing/teamAdversary";

const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};
const RUNS = Number(env.ADVERSARY_RUNS ?? 2000);
// One seed for the test command, so that a run is the same run everywhere; the long run picks its own.
const SEED = env.ADVERSARY_SEED ? Number(env.ADVERSARY_SEED) : env.ADVERSARY_RUNS ? undefined : 58;
const MAX_STEPS = 40;

const honestOp: fc.Arbitrary<HonestOp> = fc.oneof(
  fc.constant({ op: "refresh" as const }),
  fc.record({
    op: fc.constant("write" as const),
    area: fc.constantFrom("S" as const, "X" as const),
    item: fc.nat(3),
    text: fc.constantFrom("one", "two"),
  }),
  fc.record({ op: fc.constant("delete" as const), item: fc.nat(3) }),
  fc.record({ op: fc.constant("remove" as const), target: fc.nat(4) }),
  fc.record({
    op: fc.constant("grant" as const),
    target: fc.nat(4),
    area: fc.constantFrom("S" as const, "X" as const),
    right: fc.constantFrom("read" as const, "edit" as const, "manage" as const, null),
  }),
  fc.record({ op: fc.constant("admin" as const), target: fc.nat(4), admin: fc.boolean() }),
  fc.constant({ op: "approve" as const }),
  fc.constant({ op: "join" as const }),
);

const hostileOps: fc.Arbitrary<HostileOp>[] = [
  fc.record({
    op: fc.constant("entry" as const),
    seq: fc.oneof(fc.constantFrom("next" as const, "same" as const, "far" as const), fc.integer({ min: 1, max: 6 })),
    prev: fc.constantFrom("chain" as const, "null" as const, "other" as const),
    deps: fc.constantFrom("none" as const, "far" as const, "all" as const, "admin-far" as const),
    kind: fc.constantFrom(...HOSTILE_KINDS),
    data: fc.nat(11),
    redo: fc.boolean(),
  }),
  fc.record({ op: fc.constant("delete" as const), pick: fc.nat() }),
  fc.record({ op: fc.constant("rename" as const), pick: fc.nat(), to: fc.nat() }),
  fc.record({ op: fc.constant("truncate" as const), pick: fc.nat(), keep: fc.nat(99) }),
  fc.record({ op: fc.constant("copy" as const), pick: fc.nat(), to: fc.nat() }),
  fc.record({ op: fc.constant("putBack" as const), pick: fc.nat() }),
  fc.record({ op: fc.constant("junk" as const), to: fc.nat() }),
  fc.record({
    op: fc.constant("store" as const),
    device: fc.nat(3),
    file: fc.constantFrom("own" as const, "cfg" as const),
    how: fc.nat(11),
  }),
  fc.record({
    op: fc.constant("spoil" as const),
    device: fc.nat(4),
    how: fc.constantFrom("delete" as const, "junk" as const, "truncate" as const),
  }),
];
// For a look at one kind of attack alone: ADVERSARY_OPS=entry,delete
const only = env.ADVERSARY_OPS?.split(",");
const hostileOp = fc.oneof(
  ...hostileOps.map((a, i) => ({ a, i })).filter(({ i }) => !only || only.includes(HOSTILE_OPS[i])).map(({ a }) => a),
);

const step: fc.Arbitrary<Step> = fc.oneof(
  fc.record({
    who: fc.constant("honest" as const),
    device: fc.nat(3),
    act: honestOp,
    crashAfter: fc.option(fc.nat(4), { freq: 4 }),
  }),
  fc.record({ who: fc.constant("hostile" as const), act: hostileOp }),
);

export const scenario = fc.record({
  honest: fc.integer({ min: 2, max: 4 }),
  twoAdmins: fc.boolean(),
  steps: fc.array(step, { maxLength: MAX_STEPS }),
});

export async function broken(s: { honest: number; twoAdmins: boolean; steps: Step[] }) {
  const w = await newWorld(s.honest, s.twoAdmins);
  await runSteps(w, s.steps);
  return check(w, await settle(w));
}

const hostile = (act: HostileOp): Step => ({ who: "hostile", act });
const honest = (device: number, act: HonestOp, crashAfter: number | null = null): Step => ({
  who: "honest",
  device,
  act,
  crashAfter,
});
const entry = (over: Partial<Extract<HostileOp, { op: "entry" }>>): Step =>
  hostile({ op: "entry", seq: "next", prev: "chain", deps: "none", kind: "content", data: 1, redo: false, ...over });
const write = { op: "write", area: "S", item: 0, text: "one" } as const;

/** What the machine found on the code before, shrunk: each broke a promise then. */
const FOUND: [string, { honest: number; twoAdmins: boolean; steps: Step[] }][] = [
  ["an entry naming the admin's far future holds the admin's next one back", {
    honest: 2,
    twoAdmins: false,
    steps: [entry({ deps: "admin-far" }), honest(0, write)],
  }],
  ["the same planted after the member's removal, and a later joiner waits for it", {
    honest: 3,
    twoAdmins: false,
    steps: [honest(0, { op: "remove", target: 2 }), entry({ deps: "admin-far", kind: "lease-set" }), honest(2, { op: "join" }), honest(0, { op: "approve" })],
  }],
  ["a removed member rewrites its accepted entry under a redo naming it", {
    honest: 2,
    twoAdmins: false,
    steps: [entry({}), honest(1, { op: "refresh" }), honest(0, { op: "remove", target: 2 }), entry({ seq: "same", data: 2, redo: true })],
  }],
  ["a removed member cuts its log so that its removal never lands", {
    honest: 2,
    twoAdmins: false,
    steps: [entry({}), honest(0, { op: "remove", target: 2 }), hostile({ op: "spoil", device: 2, how: "delete" })],
  }],
  ["a forged text in a closed device's kept texts, its last entry deleted", {
    honest: 2,
    twoAdmins: false,
    steps: [hostile({ op: "store", device: 0, file: "own", how: 3 }), hostile({ op: "spoil", device: 0, how: "delete" }), honest(0, { op: "refresh" })],
  }],
  ["the team record junked", { honest: 2, twoAdmins: false, steps: [hostile({ op: "junk", to: 0 })] }],
  ["no kept texts and the last entry deleted", {
    honest: 2,
    twoAdmins: false,
    steps: [hostile({ op: "store", device: 0, file: "own", how: 0 }), hostile({ op: "spoil", device: 0, how: "delete" }), honest(1, { op: "refresh" }), honest(0, { op: "refresh" })],
  }],
  ["an entry put back at a new number after its author's right was withdrawn", {
    honest: 2,
    twoAdmins: false,
    steps: [honest(1, write), honest(0, { op: "grant", target: 1, area: "S", right: "read" }), hostile({ op: "spoil", device: 1, how: "junk" }), honest(1, { op: "refresh" })],
  }],
  // Found on the mended code: another member's kept texts still hold the signed team record.
  ["a closed device's kept texts swapped for another's, its own gone, the record overwritten", {
    honest: 2,
    twoAdmins: false,
    steps: [
      hostile({ op: "store", device: 0, file: "own", how: 7 }),
      hostile({ op: "store", device: 1, file: "own", how: 0 }),
      hostile({ op: "copy", pick: 0, to: 0 }),
    ],
  }],
  // Found on the mended code, in the model: two admins remove each other, one removal's file moved.
  ["two admins remove each other while a file of the first removal is moved", {
    honest: 2,
    twoAdmins: true,
    steps: [
      honest(0, { op: "remove", target: 1 }),
      hostile({ op: "rename", pick: 304619772, to: 849069392 }),
      honest(1, { op: "remove", target: 0 }),
    ],
  }],
  ["an admin writes, not knowing another admin removed it, the removal's file damaged", {
    honest: 2,
    twoAdmins: true,
    steps: [
      honest(1, { op: "remove", target: 0 }),
      hostile({ op: "truncate", pick: 1636473121, keep: 0 }),
      honest(0, write),
    ],
  }],
];

describe("a team against a hostile member", () => {
  it.each(FOUND)("holds where it broke before: %s", async (_, s) => {
    expect(await broken(s)).toEqual([]);
  });

  it(
    "keeps its promises whatever the member does to the folder and to closed devices",
    async () => {
      await fc.assert(
        fc.asyncProperty(scenario, async (s) => {
          expect(await broken(s)).toEqual([]);
        }),
        { numRuns: RUNS, seed: SEED, endOnFailure: false },
      );
    },
    24 * 3_600_000,
  );
});
