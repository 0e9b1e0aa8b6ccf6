import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ScriptedChannel } from "../testing/scriptedChannel";
import { AiSettingsTab } from "./AiSettingsTab";
import { useAiSettings } from "./settings";
import { enterText } from "../testing/dom";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let channel: ScriptedChannel;
let root: Root;
let host: HTMLDivElement;

const settle = () => act(() => new Promise<void>((ok) => setTimeout(ok, 0)));
const $ = <T extends HTMLElement = HTMLElement>(css: string) => host.querySelector<T>(css)!;
const loadButton = () => $<HTMLButtonElement>("#ai-model ~ button");
const modelButtons = () => [...host.querySelectorAll(".ai-models button")].map((b) => b.textContent);


beforeEach(async () => {
  channel = new ScriptedChannel();
  channel.answers.set("keychain_available", () => true);
  window.__VELLICOR_IPC__ = channel;
  useAiSettings.getState().set({ provider: "custom", url: "http://127.0.0.1:9/v1", model: "" });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(<AiSettingsTab />));
  await settle();
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete window.__VELLICOR_IPC__;
});

describe("a model list that answers late", () => {
  it.each([
    ["nothing changed", () => {}, ["m1", "m2"]],
    ["the provider changed", () => useAiSettings.getState().set({ provider: "lmstudio" }), []],
    ["the address changed", () => enterText($("#ai-url"), "http://127.0.0.1:8/v1"), []],
    ["a key was typed", () => enterText($("input[type=password]"), "sk-new"), []],
  ])("when %s, is shown only for what it was asked for", async (_name, change, shown) => {
    const models = channel.hold("ai_models");
    await act(async () => loadButton().click());
    await settle();
    expect(loadButton().disabled).toBe(true);
    await act(async () => change());
    models.release(["m1", "m2"]);
    await settle();
    expect(modelButtons()).toEqual(shown);
    // The stale answer neither leaves a status behind nor keeps the button waiting for it.
    expect(host.querySelector("div.hint, div.ai-error") !== null).toBe(shown.length > 0);
    expect(loadButton().disabled).toBe(false);
  });

  it("a failure for an older address shows no error", async () => {
    const models = channel.hold("ai_models");
    await act(async () => loadButton().click());
    await act(async () => enterText($("#ai-url"), "http://127.0.0.1:8/v1"));
    models.release({ kind: "unreachable", message: "down" }, true);
    await settle();
    expect(host.querySelector(".ai-error")).toBeNull();
  });
});
