import { describe, expect, it } from "vitest";
import {
  aiErrorKey,
  aiFailure,
  applyAiChange,
  defaultAiSettings,
  isAiConfigured,
  isLocalAddress,
  parseAiSettings,
  urlHost,
} from "./settings";

describe("stored AI settings", () => {
  it.each<[string | null]>([["not json"], [null], ["[1,2]"], ['{"provider":"nope","url":5,"model":7}']])(
    "%j falls back to Ollama with its default address",
    (stored) => expect(parseAiSettings(stored)).toEqual(defaultAiSettings()),
  );

  it("keeps a cloud provider on its fixed address and drops malformed remembered entries", () => {
    const s = parseAiSettings(
      JSON.stringify({
        provider: "openai",
        url: "http://evil.example/v1",
        model: "gpt-x",
        per: { ollama: { url: "http://h:1/v1", model: "m" }, lmstudio: { url: 3, model: "x" }, bogus: {} },
      }),
    );
    expect(s).toEqual({
      provider: "openai",
      url: "https://api.openai.com/v1",
      model: "gpt-x",
      per: { ollama: { url: "http://h:1/v1", model: "m" } },
    });
  });
});

describe("changing the provider", () => {
  it("restores the edited address and model when switching back", () => {
    let s = defaultAiSettings();
    s = applyAiChange(s, { url: "http://box:11434/v1" });
    s = applyAiChange(s, { model: "llama3" });
    s = applyAiChange(s, { provider: "openai" });
    expect([s.url, s.model]).toEqual(["https://api.openai.com/v1", ""]);
    s = applyAiChange(s, { model: "gpt-4o" });
    s = applyAiChange(s, { provider: "ollama" });
    expect([s.url, s.model]).toEqual(["http://box:11434/v1", "llama3"]);
    s = applyAiChange(s, { provider: "openai" });
    expect(s.model).toBe("gpt-4o");
  });

  it("never lets a cloud provider's address be edited", () => {
    const s = applyAiChange(applyAiChange(defaultAiSettings(), { provider: "anthropic" }), { url: "http://x" });
    expect(s.url).toBe("https://api.anthropic.com/v1");
  });
});

describe("addresses and errors", () => {
  it.each([
    [{ url: " http://localhost:1/v1 ", model: "m" }, true],
    [{ url: "HTTPS://x", model: "m" }, true],
    [{ url: "http://", model: "m" }, false],
    [{ url: "http://a b", model: "m" }, false],
    [{ url: "ftp://x", model: "m" }, false],
    [{ url: "http://x", model: "  " }, false],
  ])("isAiConfigured(%j) is %s", (s, want) => expect(isAiConfigured(s)).toBe(want));

  it.each([
    ["http://localhost:9999/v1", true],
    ["http://127.0.0.1/v1", true],
    ["http://[::1]:8080/v1", true],
    ["http://box.localhost/v1", true],
    ["http://192.168.1.5:11434/v1", false],
    ["https://api.openai.com/v1", false],
    ["localhost", true],
  ])("%s is local: %s", (url, want) => expect(isLocalAddress(url)).toBe(want));

  it("names the host, or the text itself when it is no address", () => {
    expect(urlHost(" http://[::1]:1/x ")).toBe("::1");
    expect(urlHost("not a url")).toBe("not a url");
  });

  it("maps unknown kinds and plain texts to bad_response", () => {
    expect(aiErrorKey("timeout")).toBe("ai.err.timeout");
    expect(aiErrorKey("weird")).toBe("ai.err.bad_response");
    expect(aiErrorKey(undefined)).toBe("ai.err.bad_response");
    expect(aiFailure("ungültige Kennung")).toEqual({ kind: "bad_response", message: "ungültige Kennung" });
    expect(aiFailure({ kind: "billing", message: "no credit" })).toEqual({ kind: "billing", message: "no credit" });
  });
});

describe("useAiSettings", () => {
  it("writes every change to vl.ai so that the next start reads the same settings", async () => {
    const { useAiSettings } = await import("./settings");
    useAiSettings.getState().set({ provider: "lmstudio" });
    useAiSettings.getState().set({ model: "qwen" });
    const stored = parseAiSettings(localStorage.getItem("vl.ai"));
    const { provider, url, model, per } = useAiSettings.getState();
    expect(stored).toEqual({ provider, url, model, per });
    expect(stored).toMatchObject({ provider: "lmstudio", url: "http://localhost:1234/v1", model: "qwen" });
  });
});
