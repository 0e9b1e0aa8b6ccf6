import { afterEach, describe, expect, it, vi } from "vitest";
import {
  pickSection,
  readSettingsTab,
  settingsSections,
  type SettingsSectionId,
} from "./sections";

const all = settingsSections.map(({ id }) => id);
const withoutSync = all.filter((id) => id !== "sync");

describe("pickSection", () => {
  it.each<[string | null, readonly SettingsSectionId[], SettingsSectionId]>([
    ["sync", all, "sync"],
    ["editor", all, "editor"],
    ["ai", all, "ai"],
    ["sync", withoutSync, "general"],
    ["team", all, "general"],
    ["Editor", all, "general"],
    ["", all, "general"],
    [null, all, "general"],
  ])("stored %j opens on %j", (stored, shown, expected) => {
    expect(pickSection(stored, shown)).toBe(expected);
  });
});

describe("readSettingsTab", () => {
  afterEach(() => vi.restoreAllMocks());

  it("answers nothing when storage cannot be read", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(pickSection(readSettingsTab(), all)).toBe("general");
  });
});
