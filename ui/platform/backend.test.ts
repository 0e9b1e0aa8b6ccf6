import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { backend, freshId } from "./backend";
import { type Ipc, type ShellEvent, ShellError } from "./ipc";

type Answer = (args: Record<string, unknown>) => unknown;

/** A stand-in for the shell's channel: records calls, answers from a table, delivers events. */
class FakeChannel implements Ipc {
  log: string[] = [];
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  answers = new Map<string, Answer>();
  handlers = new Map<string, Set<(e: ShellEvent) => void>>();

  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.log.push(`invoke ${cmd}`);
    this.calls.push({ cmd, args });
    const answer = this.answers.get(cmd);
    return (answer ? await answer(args) : null) as T;
  }
  async listen<T>(event: string, handler: (e: ShellEvent<T>) => void) {
    this.log.push(`listen ${event}`);
    const set = this.handlers.get(event) ?? new Set();
    const h = handler as (e: ShellEvent) => void;
    set.add(h);
    this.handlers.set(event, set);
    return () => {
      this.log.push(`unlisten ${event}`);
      set.delete(h);
    };
  }
  emit(event: string, payload: unknown) {
    for (const h of [...(this.handlers.get(event) ?? [])]) h({ event, payload });
  }
  listening(prefix: string) {
    return [...this.handlers].some(([e, set]) => e.startsWith(prefix) && set.size > 0);
  }
}

let channel: FakeChannel;
beforeEach(() => {
  channel = new FakeChannel();
  window.__VELLICOR_IPC__ = channel;
});
afterEach(() => {
  delete window.__VELLICOR_IPC__;
});

const lastArgs = (cmd: string) => channel.calls.filter((c) => c.cmd === cmd).at(-1)?.args;

describe("argument objects", () => {
  it.each([
    ["aiModels with an empty key and no api", () => backend.aiModels("http://x", ""), "ai_models",
      { baseUrl: "http://x", apiKey: null, api: "openai" }],
    ["aiModels with a key", () => backend.aiModels("http://x", "k", "anthropic"), "ai_models",
      { baseUrl: "http://x", apiKey: "k", api: "anthropic" }],
    ["speechStatus with an empty folder", () => backend.speechStatus(""), "speech_status", { dir: null }],
    ["speechRecordStop", () => backend.speechRecordStop("de", "/m"), "speech_record_stop", { language: "de", dir: "/m" }],
    ["speechRecordStart without a device", () => backend.speechRecordStart(undefined), "speech_record_start", { device: null }],
    ["speechRecordStart with a device", () => backend.speechRecordStart("hw:1"), "speech_record_start", { device: "hw:1" }],
    ["speechStatus with a folder", () => backend.speechStatus("/m"), "speech_status", { dir: "/m" }],
    ["speechRemove with an empty folder", () => backend.speechRemove(""), "speech_model_remove", { dir: null }],
    ["speechDevices", () => backend.speechDevices(), "speech_devices", {}],
    ["googleWait", () => backend.googleWait("st"), "google_auth_wait", { expectedState: "st" }],
    ["readTextFile of a file URL", () => backend.readTextFile("file:///tmp/a%20b.vldoc"), "plugin:fs|read_text_file",
      { path: "/tmp/a b.vldoc" }],
  ] as const)("%s", async (_name, call, cmd, args) => {
    await call();
    expect(lastArgs(cmd)).toEqual(args);
  });

  it("refuses a path given as a URL of another scheme", () => {
    expect(() => backend.readTextFile("https://example.com/x")).toThrow(/not a file address/);
  });

  it("makes ids of 32 lower-case hexadecimal digits", () => {
    expect(freshId()).toMatch(/^[0-9a-f]{32}$/);
    expect(freshId()).not.toBe(freshId());
  });
});

describe("methods that never reject", () => {
  it.each([
    ["keychainAvailable", "keychain_available", () => backend.keychainAvailable(), false],
    ["speechDevices", "speech_devices", () => backend.speechDevices(), []],
    ["quickPasteSupported", "quick_paste_supported", () => backend.quickPasteSupported(), false],
    ["speechRecordCancel", "speech_record_cancel", () => backend.speechRecordCancel(), undefined],
    ["quickHide", "quick_hide", () => backend.quickHide(false), undefined],
    ["quickOpenMain", "quick_open_main", () => backend.quickOpenMain(), undefined],
  ] as const)("%s answers its fallback when the command fails", async (_n, cmd, call, fallback) => {
    channel.answers.set(cmd, () => Promise.reject("boom"));
    await expect(call()).resolves.toEqual(fallback);
  });

  it("passes other failures on with their kind and message", async () => {
    const error = { kind: "busy", message: "Es läuft keine Aufnahme" };
    channel.answers.set("speech_record_stop", () => Promise.reject(error));
    const failure = backend.speechRecordStop("de");
    await expect(failure).rejects.toBeInstanceOf(ShellError);
    await expect(failure).rejects.toMatchObject(error);
  });
});

describe("aiChat", () => {
  it("subscribes before it starts the chat, and stops listening after the last event", async () => {
    const seen: unknown[] = [];
    await backend.aiChat({ base_url: "u", model: "m", messages: [], api: "openai" }, (e) => seen.push(e));
    const id = lastArgs("ai_chat_start")!.id as string;
    expect(channel.log.slice(0, 2)).toEqual([`listen ai://${id}`, "invoke ai_chat_start"]);
    channel.emit(`ai://${id}`, { type: "chunk", text: "a" });
    channel.emit(`ai://${id}`, { type: "error", kind: "timeout", message: "" });
    channel.emit(`ai://${id}`, { type: "chunk", text: "late" });
    expect(seen).toEqual([{ type: "chunk", text: "a" }, { type: "error", kind: "timeout", message: "" }]);
    expect(channel.listening("ai://")).toBe(false);
  });

  it("leaves no subscription behind when the start fails", async () => {
    channel.answers.set("ai_chat_start", () => Promise.reject("ungültige Kennung"));
    await expect(
      backend.aiChat({ base_url: "u", model: "m", messages: [], api: "openai" }, () => {}),
    ).rejects.toMatchObject({ kind: "failed", message: "ungültige Kennung" });
    expect(channel.listening("ai://")).toBe(false);
  });

  it("cancel stops listening at once and ignores a failing cancel command", async () => {
    const seen: unknown[] = [];
    channel.answers.set("ai_chat_cancel", () => Promise.reject("gone"));
    const chat = await backend.aiChat({ base_url: "u", model: "m", messages: [], api: "openai" }, (e) => seen.push(e));
    const id = lastArgs("ai_chat_start")!.id as string;
    chat.cancel();
    channel.emit(`ai://${id}`, { type: "chunk", text: "after" });
    expect(seen).toEqual([]);
    expect(lastArgs("ai_chat_cancel")).toEqual({ id });
  });
});

describe("speechOnLevel", () => {
  it("hands each level event's payload on until unsubscribed", async () => {
    const seen: unknown[] = [];
    const stop = await backend.speechOnLevel((e) => seen.push(e));
    channel.emit("speech://level", { level: 0.25, secs: 1 });
    stop();
    channel.emit("speech://level", { level: 0.5, secs: 2 });
    expect(seen).toEqual([{ level: 0.25, secs: 1 }]);
  });
});

describe("speechDownload", () => {
  it("keeps listening after cancel until the download's last event", async () => {
    const seen: unknown[] = [];
    const dl = await backend.speechDownload(null, (e) => seen.push(e));
    const id = lastArgs("speech_model_download")!.id as string;
    expect(lastArgs("speech_model_download")).toEqual({ id, dir: null });
    dl.cancel();
    channel.emit(`speech://dl/${id}`, { phase: "download", done: 1, total: 2 });
    channel.emit(`speech://dl/${id}`, { phase: "error", kind: "cancelled", message: "" });
    channel.emit(`speech://dl/${id}`, { phase: "download", done: 2, total: 2 });
    expect(seen).toHaveLength(2);
    expect(lastArgs("speech_model_cancel")).toEqual({ id });
    expect(channel.listening("speech://dl/")).toBe(false);
  });
});

describe("http and fetchText", () => {
  beforeEach(() => {
    channel.answers.set("plugin:http|fetch", () => ({ status: 404, body: "nope" }));
  });
  it("http answers every status", async () => {
    await expect(backend.http("https://h/x", { method: "POST", body: "b" })).resolves.toEqual({ status: 404, text: "nope" });
    expect(lastArgs("plugin:http|fetch")).toMatchObject({ method: "POST", body: "b", connectTimeout: 15000 });
  });
  it("fetchText rejects a status outside 200 to 299 with its number", async () => {
    await expect(backend.fetchText("https://h/x")).rejects.toThrow("HTTP 404");
    expect(lastArgs("plugin:http|fetch")).toMatchObject({
      method: "GET",
      headers: [["cache-control", "no-cache"]],
      connectTimeout: 8000,
    });
  });
});

describe("ask", () => {
  it.each([
    [{ okLabel: "Link", cancelLabel: "Just save" }, "Link", true],
    [{ okLabel: "Link", cancelLabel: "Just save" }, "Just save", false],
    [{ okLabel: "Link", cancelLabel: "Just save" }, "", false],
    [undefined, "Yes", true],
    [undefined, "No", false],
    [{ cancelLabel: "Keep" }, "Yes", true],
  ])("with %j and the answer %j gives %j", async (options, answer, expected) => {
    channel.answers.set("plugin:dialog|message", () => answer);
    await expect(backend.ask("?", options)).resolves.toBe(expected);
  });
});

describe("failures", () => {
  it.each([
    ["a record", { kind: "not_allowed", message: "store|load not allowed" }, "not_allowed", "store|load not allowed"],
    ["a plain text", "ungültige Kennung", "failed", "ungültige Kennung"],
    ["a record without a kind", { message: "kaputt" }, "failed", "kaputt"],
    ["a record with neither, shown by its fields", { code: 7 }, "failed", '{"code":7}'],
  ])("reach the caller as a ShellError: %s", async (_name, answer, kind, message) => {
    channel.answers.set("team_dir_list", () => Promise.reject(answer));
    const failure = backend.teamDirList("/t", "").catch((e: unknown) => e);
    await expect(failure).resolves.toBeInstanceOf(ShellError);
    await expect(failure).resolves.toMatchObject({ kind, message });
    // Shown as text, a failure reads as the message alone, as plain-text answers always did.
    expect(String(await failure)).toBe(message);
  });

  it("without a channel fail with the kind no_channel", async () => {
    delete window.__VELLICOR_IPC__;
    await expect(backend.teamDirList("/t", "")).rejects.toMatchObject({ kind: "no_channel" });
  });
});
