import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  detectLanguage,
  readLanguageSetting,
  resolveLanguage,
  useLangStore,
} from "./language";
import { useTranslate } from "./translate";

function systemLanguage(tag: string) {
  vi.spyOn(navigator, "language", "get").mockReturnValue(tag);
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("detectLanguage", () => {
  it.each([
    ["de-AT", "de"],
    ["EN-us", "en"],
    ["fr-CA", "fr"],
    ["it", "it"],
    ["pt-BR", "en"],
    ["ja", "en"],
    ["", "en"],
  ])("reads %j as %s", (tag, expected) => {
    systemLanguage(tag);
    expect(detectLanguage()).toBe(expected);
  });

  it("gives English when the browser cannot tell", () => {
    vi.spyOn(navigator, "language", "get").mockImplementation(() => {
      throw new Error("no navigator");
    });
    expect(detectLanguage()).toBe("en");
  });
});

describe("the stored setting", () => {
  it.each([
    [null, "auto"],
    ["auto", "auto"],
    ["es", "es"],
    ["xx", "auto"],
    ["DE", "auto"],
    [" de", "auto"],
  ])("reads %j as %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem("vl.lang", stored);
    expect(readLanguageSetting()).toBe(expected);
  });

  it("counts unreadable storage as auto", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readLanguageSetting()).toBe("auto");
  });

  it("resolves auto afresh and a code to itself", () => {
    systemLanguage("de-DE");
    expect(resolveLanguage("auto")).toBe("de");
    expect(resolveLanguage("it")).toBe("it");
  });
});

describe("start of the page", () => {
  it.each([
    [null, "fr-CA", "auto", "fr"],
    [null, "ja", "auto", "en"],
    ["xx", "it-IT", "auto", "it"],
    ["es", "de-DE", "es", "es"],
  ])("with %j stored on a %s system", async (stored, tag, setting, lang) => {
    if (stored !== null) localStorage.setItem("vl.lang", stored);
    systemLanguage(tag);
    vi.resetModules();
    const fresh = await import("./language");
    expect(fresh.useLangStore.getState()).toMatchObject({ setting, lang });
    expect(document.documentElement.lang).toBe(lang);
  });
});

describe("setSetting", () => {
  it("switches at once, writes the choice and marks the document", () => {
    systemLanguage("de-DE");
    useLangStore.getState().setSetting("it");
    expect(useLangStore.getState()).toMatchObject({
      setting: "it",
      lang: "it",
    });
    useLangStore.getState().setSetting("auto");
    expect(useLangStore.getState()).toMatchObject({
      setting: "auto",
      lang: "de",
    });
    expect(localStorage.getItem("vl.lang")).toBe("auto");
    expect(document.documentElement.lang).toBe("de");
  });

  it("still switches when storage cannot be written", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    useLangStore.getState().setSetting("fr");
    expect(useLangStore.getState().lang).toBe("fr");
  });

  it("renders subscribed components again", () => {
    Object.assign(globalThis, { IS_REACT_ACT_ENVIRONMENT: true });
    useLangStore.getState().setSetting("en");
    const host = document.createElement("div");
    const root = createRoot(host);
    function Label() {
      const t = useTranslate();
      return createElement("span", null, t("tray.quit"));
    }
    act(() => root.render(createElement(Label)));
    expect(host.textContent).toBe("Quit");
    act(() => useLangStore.getState().setSetting("de"));
    expect(host.textContent).toBe("Beenden");
    act(() => root.unmount());
  });
});
