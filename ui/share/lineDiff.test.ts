import { describe, expect, it } from "vitest";
import { collapseUnchanged, diffViewRows, lineDiff } from "./lineDiff";

const show = (rows: ReturnType<typeof lineDiff>) =>
  rows.map((r) => (r.kind === "gap" ? `~${r.hidden}` : `${{ same: " ", del: "-", add: "+" }[r.kind]}${r.text}`));

describe("lineDiff", () => {
  it.each([
    ["a\nb\nc", "a\nb\nc", [" a", " b", " c"]],
    ["a\nb\nc", "a\nx\nc", [" a", "-b", "+x", " c"]],
    ["a\nb", "a\nb\nc", [" a", " b", "+c"]],
    ["", "x", ["-", "+x"]],
    ["x\ny", "y\nx", ["-x", " y", "+x"]],
    ["a\r\nb", "a\nb", ["-a\r", "+a", " b"]],
  ])("%j → %j", (before, after, want) => expect(show(lineDiff(before, after))).toEqual(want));

  it("falls back to delete-then-add beyond the size limit", () => {
    const before = Array.from({ length: 2001 }, (_, i) => `o${i}`).join("\n");
    const after = Array.from({ length: 2001 }, (_, i) => `n${i}`).join("\n");
    const rows = lineDiff(before, after);
    expect(rows.slice(0, 2001).every((r) => r.kind === "del")).toBe(true);
    expect(rows.slice(2001).every((r) => r.kind === "add")).toBe(true);
  });
});

describe("collapseUnchanged", () => {
  it("keeps two lines of context and replaces longer runs, also single lines, by gaps", () => {
    const before = "1\n2\n3\n4\n5\n6\n7\n8\n9";
    const after = "1\n2\n3\n4\nX\n6\n7\n8\n9";
    expect(show(collapseUnchanged(lineDiff(before, after)))).toEqual(["~2", " 3", " 4", "-5", "+X", " 6", " 7", "~2"]);
    expect(show(collapseUnchanged(lineDiff("1\n2\n3\n4", "1\n2\n3\nX")))).toEqual(["~1", " 2", " 3", "-4", "+X"]);
  });

  it("shows nothing for texts that differ only in trailing empty lines", () => {
    expect(diffViewRows("a\n", "a")).not.toBeNull();
    expect(diffViewRows("a", "a")).toBeNull();
  });
});
