import { ChangeSet } from "@codemirror/state";
import { describe, expect, it } from "vitest";
import type { Anchor } from "../documents/model";
import { mapAnchors } from "./anchors";

// "intro BLOCK outro": the anchor covers BLOCK, 6..11.
const doc = 17;
const anchor: Anchor = { id: "a", from: 6, to: 11 };
const change = (from: number, to: number, insert: string) =>
  ChangeSet.of([{ from, to, insert }], doc);

describe("mapAnchors", () => {
  it.each([
    ["typing before it moves it", change(0, 0, "xx"), [8, 13]],
    ["typing at its start stays outside", change(6, 6, "x"), [7, 12]],
    ["typing at its end stays outside", change(11, 11, "x"), [6, 11]],
    ["typing after it leaves it", change(14, 14, "x"), [6, 11]],
    ["deleting across its start shortens it", change(4, 8, ""), [4, 7]],
    ["deleting all of it drops it", change(5, 12, ""), null],
  ])("%s", (_, changes, expected) => {
    const [mapped] = mapAnchors([anchor], changes);
    expect(mapped ? [mapped.from, mapped.to] : null).toEqual(expected);
  });

  it("answers the same list when nothing moved", () => {
    const list = [anchor];
    expect(mapAnchors(list, change(14, 14, "x"))).toBe(list);
  });
});
