// @vitest-environment node
// The rule book, as the replay, the writer and the buttons ask it.
import { describe, expect, it } from "vitest";
import { may } from "./policy";
import type { TeamState } from "./types";

const team: TeamState = {
  members: [
    { id: "ada", name: "Ada", admin: true },
    { id: "bob", name: "Bob", admin: true },
    { id: "cyd", name: "Cyd" },
    { id: "dan", name: "Dan", removed: true },
  ],
  groups: [],
  areas: [{ id: "s", name: "S" }],
  grants: [{ areaId: "s", subject: { kind: "member", id: "cyd" }, right: "edit" }],
  leaseHours: 24,
};
const alone: TeamState = { ...team, members: team.members.filter((m) => m.id !== "bob") };

describe("the rule book", () => {
  it.each([
    ["an admin removes a member", team, "ada", "member-remove", { id: "cyd" }, null],
    ["an admin removes themself", team, "ada", "member-remove", { id: "ada" }, "self"],
    ["an admin demotes themself", team, "ada", "member-update", { id: "ada", admin: false }, "self"],
    ["an admin renames themself", team, "ada", "member-update", { id: "ada", name: "A" }, null],
    ["the last admin demotes themself", alone, "ada", "member-update", { id: "ada", admin: false }, "lastAdmin"],
    ["the last admin leaves", alone, "ada", "member-remove", { id: "ada" }, "lastAdmin"],
    ["a member removes another", team, "cyd", "member-remove", { id: "ada" }, "noRight"],
    ["a removed member writes", team, "dan", "content", { areaId: "s" }, "noRight"],
    ["an editor writes content", team, "cyd", "content", { areaId: "s" }, null],
    ["an editor grants", team, "cyd", "grant-set", { areaId: "s" }, "noRight"],
    ["content without an area", team, "cyd", "content", {}, "unknown"],
    ["a kind nobody knows", team, "ada", "bogus", {}, "unknown"],
    ["a stranger writes", team, "eve", "lease-set", { hours: 5 }, "noRight"],
  ] as const)("%s", (_, t, author, kind, data, reason) => {
    expect(may(t, author, kind, data)).toBe(reason);
  });
});
