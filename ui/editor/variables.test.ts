import { undo } from "@codemirror/commands";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useDocStore } from "../documents/store";
import {
  answerDialogs,
  answerNames,
  mountEditor,
  seedStore,
  unmountEditors,
} from "../testing/editorHarness";
import { makeVariable } from "./makeVariable";
import {
  cleanVariableName,
  countVariables,
  estimateTokens,
  fillVariables,
  listVariables,
  selectionCutsVariable,
  shortTokens,
  suggestVariableName,
} from "./variables";

describe("variable syntax", () => {
  it("identifies a variable by its name, blanks inside the braces or not", () => {
    const t =
      "{{a}} {{ b }} {{a}}; not {{first name}}, {{}}, {{é}} or {name}; {{doc.v-2_x}}";
    expect(listVariables(t)).toEqual(["a", "b", "doc.v-2_x"]);
    expect(countVariables(t)[0]).toEqual(["a", 2]);
    expect(fillVariables("{{a}} {{ b }} {{a}} {{é}}", { a: "x" })).toBe(
      "x  x {{é}}",
    );
  });

  it.each([
    ["Dear {{name}}", { name: "" }, "Dear "],
    ["{{constructor}}", {}, ""],
  ])("fills %j with %j", (text, values, want) =>
    expect(fillVariables(text, values)).toBe(want),
  );

  //          0123456789012345
  const t = "ab {{name}} cd\nxx";
  it.each([
    [5, 7, true],
    [5, 5, true],
    [3, 3, false],
    [11, 11, false],
    [0, 4, true],
    [12, 14, false],
    [15, 17, false],
    [1, 3, false],
  ])("selection %i–%i cuts a variable: %s", (a, b, want) => {
    expect(selectionCutsVariable(t, a, b)).toBe(want);
    expect(selectionCutsVariable(t, b, a)).toBe(want);
  });

  it.each([
    ["", 0],
    ["abcde", 2],
    ["x".repeat(32001), 8001],
  ])("estimateTokens of %j", (text, want) =>
    expect(estimateTokens(text)).toBe(want),
  );

  it.each([
    [999, "999", "999"],
    [1234, "1.2k", "1,2k"],
    [15960, "16.0k", "16,0k"],
  ])("writes %i tokens short", (n, en, de) => {
    expect(shortTokens(n, true)).toBe(en);
    expect(shortTokens(n, false)).toBe(de);
  });

  it.each([
    ["Hello World!", "hello_world", "my name", "my_name"],
    ["  Straße 12 ", "straße_12", " _a b!! ", "a_b"],
    ["x".repeat(30), "x".repeat(24), "!!!", ""],
  ])("suggests for %j and cleans", (selected, suggested, typed, cleaned) => {
    expect(suggestVariableName(selected)).toBe(suggested);
    expect(cleanVariableName(typed)).toBe(cleaned);
  });
});

describe("makeVariable", () => {
  let unanswer: () => void = () => {};
  beforeEach(() => seedStore([{}]));
  afterEach(() => {
    unanswer();
    unmountEditors();
  });

  // "Acme" four times; the third stands inside a locked reference.
  const doc = "Acme sells. Acme ships.\nAcme\nAcme again.";
  const locked = {
    id: "r",
    from: 24,
    to: 28,
    ref: {
      kind: "block" as const,
      srcId: "b",
      title: "B",
      rev: "1",
      base: "Acme",
    },
  };

  it.each([
    [
      "Replace all",
      "{{company}} sells. {{company}} ships.\nAcme\n{{company}} again.",
    ],
    ["This one only", "Acme sells. {{company}} ships.\nAcme\nAcme again."],
  ])(
    "answered %j, in one undo step and around the reference",
    async (answer, want) => {
      const { asked } = answerDialogs([answer]);
      unanswer = answerNames("company");
      const view = mountEditor(doc, [locked]);
      view.dispatch({ selection: { anchor: 12, head: 16 } });
      await makeVariable(view);
      expect(view.state.doc.toString()).toBe(want);
      expect(asked[0].args.message).toContain("2");
      expect(useDocStore.getState().tabs[0].vars).toEqual({ company: "Acme" });
      undo(view);
      expect(view.state.doc.toString()).toBe(doc);
    },
  );

  it.each([
    ["the name inside a variable", "Hi {{name}}", 5, 9],
    ["a range holding braces", "Hi {{name}}", 0, 5],
    ["a blank selection", "a   b", 1, 3],
    ["text of a reference", doc, 24, 26],
  ])("does nothing for %s", async (_, text, from, to) => {
    const { asked } = answerDialogs([]);
    unanswer = answerNames("x");
    const view = mountEditor(text, text === doc ? [locked] : []);
    view.dispatch({ selection: { anchor: from, head: to } });
    const before = view.state.doc;
    await makeVariable(view);
    expect(view.state.doc).toBe(before);
    expect(asked).toEqual([]);
  });

  it("stops when the text changed while the question was open", async () => {
    unanswer = answerNames("company");
    const view = mountEditor(doc, []);
    // The user types on while the question is open.
    window.__VELLICOR_IPC__ = {
      invoke: async <T>() => {
        view.dispatch({ changes: { from: doc.length, insert: "!" } });
        return "Replace all" as T;
      },
      listen: async () => () => {},
    };
    view.dispatch({ selection: { anchor: 0, head: 4 } });
    await makeVariable(view);
    expect(view.state.doc.toString()).toBe(doc + "!");
  });
});
