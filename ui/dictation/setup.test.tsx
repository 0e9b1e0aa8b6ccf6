// The set-up dialog and the speech panel as a user meets them: what the build can do and what lies in the
// models folder decide the words and the one action offered.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { SpeechStatus } from "../platform/backend";
import { useLangStore, type Language } from "../platform/texts";
import { ScriptedChannel } from "../testing/scriptedChannel";
import { SpeechSettingsTab } from "./SpeechSettingsTab";
import { SpeechSetupDialog } from "./SpeechSetupDialog";
import { useSpeechStore } from "./store";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const MODEL = 1558162944;
const FILE = "cohere-transcribe-03-2026-Q4_K_M.gguf";

function status(state: NonNullable<SpeechStatus["state"]>, download: boolean, fileBytes: number | null): SpeechStatus {
  return {
    installed: state === "installed",
    path: `/m/${FILE}`,
    dir: "/m",
    free_bytes: 5e9,
    model_bytes: MODEL,
    cpu_ok: true,
    download,
    file: FILE,
    state,
    file_bytes: fileBytes,
  };
}

let root: Root;
let host: HTMLDivElement;
let channel: ScriptedChannel;
const initial = useSpeechStore.getState();

async function show(node: React.ReactNode, answer: SpeechStatus, lang: Language = "en") {
  act(() => useLangStore.getState().setSetting(lang));
  channel.answers.set("speech_status", () => answer);
  channel.answers.set("speech_devices", () => []);
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => {
    root.render(node);
    await Promise.resolve();
  });
  await act(async () => {
    await useSpeechStore.getState().refresh();
  });
}

const dialog = () => document.querySelector<HTMLElement>("[data-speech=setup]")!;
const inDialog = (css: string) => dialog().querySelector<HTMLElement>(css);

beforeEach(() => {
  channel = new ScriptedChannel();
  window.__VELLICOR_IPC__ = channel;
  localStorage.clear();
  useSpeechStore.setState({ ...initial, status: null, setupOpen: true }, true);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete window.__VELLICOR_IPC__;
  act(() => useLangStore.getState().setSetting("en"));
});

describe("the set-up dialog", () => {
  it.each([
    // state, file size, words about the file, manual note, Download offered
    ["missing", null, null, true],
    ["wrong_size", 1234567, "is there but is not the model: expected 1,558,162,944 bytes, found 1,234,567.", true],
    ["not_gguf", MODEL, "is damaged: it does not begin like a GGUF model file.", true],
    ["bad_digest", MODEL, "is damaged: its checksum differs from the model's.", true],
    ["installed", MODEL, "The speech model is installed. You can dictate now.", false],
  ] as const)("without a digest in the build, %s: manual words and no download", async (state, bytes, words, note) => {
    await show(<SpeechSetupDialog />, status(state, false, bytes));
    expect(inDialog("[data-speech=intro]")!.textContent).not.toMatch(/download/i);
    const said = inDialog("[data-speech=file-state]")?.textContent ?? null;
    if (words === null) expect(said).toBeNull();
    else expect(said).toContain(words);
    if (state !== "installed" && state !== "missing") expect(said).toContain(FILE);
    const manual = inDialog("[data-speech=manual]")?.textContent ?? null;
    expect(manual !== null).toBe(note);
    if (manual) {
      expect(manual).toMatch(/^This build cannot download the speech model\. It knows no address for the file: obtain/);
      expect(manual).toContain(`${FILE} (1.56 GB)`);
      expect(manual).toContain("Cohere Labs");
      expect(manual).toContain("/m");
    }
    expect(inDialog("[data-speech=download]")).toBeNull();
    expect(inDialog("[data-speech=close]")).not.toBeNull();
    expect(dialog().textContent).not.toMatch(/Hugging Face/);
  });

  it.each([
    ["missing", null, "download"],
    ["wrong_size", 10, "download"],
    ["not_gguf", MODEL, "download"],
    ["bad_digest", MODEL, "download"],
    ["installed", MODEL, "close"],
  ] as const)("with a digest, %s (%s bytes) offers %s and names the source", async (state, bytes, action) => {
    await show(<SpeechSetupDialog />, status(state, true, bytes));
    expect(inDialog("[data-speech=manual]")).toBeNull();
    expect(inDialog(`[data-speech=${action}]`)).not.toBeNull();
    expect(inDialog("[data-speech=file-state]")?.dataset.state ?? "missing").toBe(state);
    if (state !== "installed") expect(dialog().textContent).toContain("Hugging Face");
  });

  it.each([
    ["de", "ist da, ist aber nicht das Modell: erwartet 1.558.162.944 Bytes, gefunden 1.234.567.", "Dieser Build kann"],
    ["fr", "octets attendus", "Cette version ne peut pas"],
    ["es", "se esperaban 1.558.162.944 bytes", "Esta versión no puede"],
    ["it", "attesi 1.558.162.944 byte", "Questa versione non può"],
  ] as const)("speaks %s", async (lang, wrong, manual) => {
    await show(<SpeechSetupDialog />, status("wrong_size", false, 1234567), lang);
    expect(inDialog("[data-speech=file-state]")!.textContent).toContain(wrong);
    expect(inDialog("[data-speech=manual]")!.textContent).toMatch(new RegExp(`^${manual}`));
  });
});

describe("the speech panel", () => {
  it.each([
    ["missing", null, "Not installed"],
    ["wrong_size", 99, "is there but is not the model: expected 1,558,162,944 bytes, found 99."],
    ["not_gguf", MODEL, "is damaged"],
    ["installed", MODEL, "Installed (1.56 GB)"],
  ] as const)("says what the file is: %s (%s bytes)", async (state, bytes, words) => {
    await show(<SpeechSettingsTab />, status(state, false, bytes));
    expect(host.querySelector("[data-speech=model-state]")!.textContent).toContain(words);
    expect(host.querySelector("[data-speech=remove]") !== null).toBe(state === "installed");
  });

  it.each([
    [false, "This build cannot download it again"],
    [true, "You can download it again later."],
  ])("Remove asks in the build's own words (download %s)", async (download, words) => {
    await show(<SpeechSettingsTab />, status("installed", download, MODEL));
    let asked = "";
    channel.answers.set("plugin:dialog|message", (args) => {
      asked = String(args.message);
      return false;
    });
    await act(async () => {
      host.querySelector<HTMLElement>("[data-speech=remove]")!.click();
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(asked).toContain(words);
    if (!download) expect(asked).not.toMatch(/download it again later/);
  });
});
