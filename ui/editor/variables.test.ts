import { describe, expect, it } from "vitest";
import { countVariables, fillVariables, listVariables, touchesVariable } from "./variables";

describe("variables", () => {
  it("identifies a variable by its name, blanks inside the braces or not", () => {
    const t = "Hi {{name}}, {{ name }} and {{x.y-z_1}}; not {{two words}} or {name}";
    expect(listVariables(t)).toEqual(["name", "x.y-z_1"]);
    expect(countVariables(t)).toEqual([
      ["name", 2],
      ["x.y-z_1", 1],
    ]);
  });

  it.each([
    ["Dear {{name}}", { name: "Ann" }, "Dear Ann"],
    ["Dear {{name}}", {}, "Dear "],
    ["{{a}}{{ a }}", { a: "1" }, "11"],
    ["{{constructor}}", {}, ""],
  ])("fills %j with %j", (text, values, want) => expect(fillVariables(text, values)).toBe(want));

  //          0123456789012345
  const t = "ab {{name}} cd\nxx";
  it.each([
    [5, 5, true],
    [3, 3, false],
    [11, 11, false],
    [0, 4, true],
    [12, 14, false],
    [15, 17, false],
    [1, 2, false],
  ])("range %i–%i touches a variable: %s", (a, b, want) => expect(touchesVariable(t, a, b)).toBe(want));

  it("sees brace pairs inside the range itself", () => {
    expect(touchesVariable("x {{ y", 0, 4)).toBe(true);
  });
});
