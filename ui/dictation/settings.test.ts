import { beforeAll, describe, expect, it } from "vitest";
import { translate, useLangStore } from "../platform/texts";
import { captureStep } from "./SpeechSettingsTab";
import {
  defaultSpeechSettings,
  dictationInsertion,
  formatBytes,
  isValidDictationKey,
  keyCombo,
  sanitiseSpeechSettings,
  speechErrorText,
} from "./settings";

const key = (over: Partial<KeyboardEvent>) =>
  ({ key: "", code: "", ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...over }) as KeyboardEvent;

describe("stored settings", () => {
  it("keep what is of the right form and fall back field by field", () => {
    expect(sanitiseSpeechSettings({ language: "xx", mode: "push", mouse: 2, sound: "no", key: 5, device: 3 })).toEqual(
      { ...defaultSpeechSettings },
    );
    expect(
      sanitiseSpeechSettings({ language: "ko", mode: "hold", mouse: 4, sound: false, key: "", dir: "/m", device: "hw" }),
    ).toEqual({ language: "ko", mode: "hold", mouse: 4, sound: false, key: "", dir: "/m", device: "hw" });
    expect(sanitiseSpeechSettings(null)).toEqual(defaultSpeechSettings);
  });
});

describe("key combinations", () => {
  it.each([
    ["Ctrl+Alt+D", key({ key: "d", code: "KeyD", ctrlKey: true, altKey: true }), true],
    ["Shift+A", key({ key: "A", code: "KeyA", shiftKey: true }), false],
    ["F13", key({ key: "F13", code: "F13" }), true],
    ["Ctrl+Space", key({ key: " ", code: "Space", ctrlKey: true }), true],
    ["Alt+1", key({ key: "¡", code: "Digit1", altKey: true }), true],
    ["Enter", key({ key: "Enter", code: "Enter" }), false],
  ])("%s", (want, event, valid) => {
    expect(keyCombo(event)).toBe(want);
    expect(isValidDictationKey(want)).toBe(valid);
  });

  it("a modifier alone is no combination", () => {
    expect(keyCombo(key({ key: "Control", code: "ControlLeft", ctrlKey: true }))).toBeNull();
  });

  it("capturing refuses Shift+A, ignores a lone Ctrl, takes F9, and Escape leaves things", () => {
    const steps = [
      key({ key: "A", code: "KeyA", shiftKey: true }),
      key({ key: "Control", code: "ControlLeft", ctrlKey: true }),
      key({ key: "F9", code: "F9" }),
    ].map((event) => captureStep("key", { type: "key", event }));
    expect(steps).toEqual([{ end: false, message: "sp.set.keyNeedsMod" }, null, { end: true, key: "F9", message: "" }]);
    expect(captureStep("key", { type: "key", event: key({ key: "Escape", code: "Escape" }) })).toEqual({
      end: true,
      message: "",
    });
    expect(captureStep("mouse", { type: "mouse", button: 0 })).toBeNull();
    expect(captureStep("mouse", { type: "mouse", button: 1 })).toEqual({ end: true, mouse: 1 });
  });
});

describe("insertion", () => {
  it.each([
    ["between two letters", "ab", 1, 1, "ab", " x "],
    ["after a letter, before a full stop", "a.", 1, 1, "a.", " x"],
    ["into an empty document", "", 0, 0, "", "x"],
    ["over a selection followed by a new line", "a sel\n", 2, 5, "a sel\n", "x"],
    ["before a closing quote", "«a»", 2, 2, "«a»", " x"],
  ])("%s", (_name, doc, from, to, _d, insert) => {
    expect(dictationInsertion(doc, from, to, "  x \n")).toEqual({ from, to, insert });
  });
});

describe("error texts", () => {
  beforeAll(() => useLangStore.setState({ lang: "de" }));
  it.each([
    [{ kind: "no_space", message: "2000000000" }, "de", "Zu wenig Platz: Es werden mindestens 2,00 GB frei gebraucht."],
    [{ kind: "mic_denied", message: " busy " }, "de", /Mikrofon ist nicht möglich: busy Prüfe/],
    [{ kind: "too_large", message: "Die Datei ist zu groß: …" }, "de", /^Die Datei vom Server ist zu groß/],
    ["plain text", "de", "Die Erkennung ist fehlgeschlagen: "],
    [{ kind: "strange", message: "m" }, "de", "Die Erkennung ist fehlgeschlagen: m"],
  ])("%j", (error, lang, want) => {
    const text = speechErrorText(translate, lang, error);
    if (typeof want === "string") expect(text).toBe(want);
    else expect(text).toMatch(want);
  });

  it("sizes in decimal units by language", () => {
    expect(formatBytes(1558162944, "de")).toBe("1,56 GB");
    expect(formatBytes(1558162944, "en")).toBe("1.56 GB");
    expect(formatBytes(52428800, "en")).toBe("52 MB");
    expect(formatBytes(999, "en")).toBe("1 kB");
  });
});
