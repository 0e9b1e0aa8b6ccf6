import { describe, expect, it } from "vitest";
import { cleanRecognizedText, stripStrayBullets } from "./text";

describe("stripStrayBullets", () => {
  it.each<[string, string, string]>([
    ["guillemets on three lines go", "« one\n« two\n« three", "one\ntwo\nthree"],
    ["two-character symbols go", "©® one\n©® two\n©® three", "one\ntwo\nthree"],
    ["leading blanks go with them", "  ¢ one\n  ¢ two\n  ¢ three", "one\ntwo\nthree"],
    ["dashes are list markers", "- one\n- two\n- three", "- one\n- two\n- three"],
    ["every marker kind is kept", "• a\n* b\n+ c\n> d\n– e\n— f", "• a\n* b\n+ c\n> d\n– e\n— f"],
    ["numbered with a dot or bracket", "1. a\n2) b\n999. c", "1. a\n2) b\n999. c"],
    ["a bare count 1 2 3 is a list", "1 one\n2 two\n3 three", "1 one\n2 two\n3 three"],
    ["a count that skips is not", "1 one\n3 two\n4 three", "one\ntwo\nthree"],
    ["signed numbers count too", "-1 a\n+0 b\n+1 c", "-1 a\n+0 b\n+1 c"],
    ["two of five lines: untouched", "« a\nb\n« c\nd\ne", "« a\nb\n« c\nd\ne"],
    ["three of five lines: 60 % goes", "« a\nb\n« c\nd\n« e", "a\nb\nc\nd\ne"],
    ["fewer than three lines stay", "« a\n« b", "« a\n« b"],
    ["blank lines do not count", "« a\n\n  \n« b", "« a\n\n  \n« b"],
    ["blank lines stay where they are", "« a\n\n« b\n« c", "a\n\nb\nc"],
    ["a symbol with nothing after stays", "« a\n« b\n« c\n«", "a\nb\nc\n«"],
    ["mixed markers: only stray ones go", "« a\n- b\n« c\n« d", "a\n- b\nc\nd"],
    ["three symbols are not a bullet", "««« a\n««« b\n««« c", "««« a\n««« b\n««« c"],
    ["letters are never candidates", "ab c\nab d\nab e", "ab c\nab d\nab e"],
    ["no text", "", ""],
  ])("%s", (_name, input, expected) => {
    expect(stripStrayBullets(input)).toBe(expected);
  });
});

describe("the recognised text's clean-up", () => {
  it.each<[string, string, string]>([
    ["carriage returns go", "a\r\nb\r", "a\nb"],
    ["line-end blanks and tabs go", "a  \t\nb \n", "a\nb"],
    ["three or more line feeds become two", "a\n\n\n\nb\n\n\nc", "a\n\nb\n\nc"],
    ["blank-only lines collapse with them", "a\n \n\t\n\nb", "a\n\nb"],
    ["both ends are trimmed", "\n\n  a b  \n\n", "a b"],
    ["bullets go after the line ends are cut", "« a \r\n« b \r\n« c", "a\nb\nc"],
    ["only white space is nothing", " \n\t\r\n", ""],
  ])("%s", (_name, input, expected) => {
    expect(cleanRecognizedText(input)).toBe(expected);
  });
});
