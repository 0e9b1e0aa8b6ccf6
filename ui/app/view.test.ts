import { describe, expect, it } from "vitest";
import { viewForHash } from "./view";

describe("viewForHash", () => {
  it.each([
    ["#quick", "quick"],
    ["", "main"],
    ["#", "main"],
    ["#quick2", "main"],
    ["#Quick", "main"],
    ["quick", "main"],
  ] as const)("%j selects the %s view", (hash, view) => {
    expect(viewForHash(hash)).toBe(view);
  });
});
