import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Ipc, ShellEvent } from "../platform/ipc";
import { setupAction } from "./SpeechSetupDialog";
import { reduceDownload, STOP_BEEP_DELAY_MS, useSpeechStore, type DownloadState } from "./store";
import { eventually } from "../testing/eventually";

/** The shell's channel with the dictation commands answered from a table. */
class Channel implements Ipc {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  answers = new Map<string, (args: Record<string, unknown>) => unknown>();
  handlers = new Map<string, Set<(e: ShellEvent) => void>>();
  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const a = this.answers.get(cmd);
    return (a ? await a(args) : null) as T;
  }
  async listen<T>(event: string, handler: (e: ShellEvent<T>) => void) {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler as (e: ShellEvent) => void);
    this.handlers.set(event, set);
    return () => set.delete(handler as (e: ShellEvent) => void);
  }
  emit(event: string, payload: unknown) {
    for (const h of [...(this.handlers.get(event) ?? [])]) h({ event, payload });
  }
  called(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

const beeps: number[] = [];
class FakeAudio {
  currentTime = 0;
  destination = {};
  resume = () => Promise.resolve();
  createOscillator() {
    const o = { type: "", frequency: { value: 0 }, connect: (n: unknown) => n, start: () => beeps.push(o.frequency.value), stop: () => {} };
    return o;
  }
  createGain() {
    return { gain: { setValueAtTime() {}, exponentialRampToValueAtTime() {} }, connect: (n: unknown) => n };
  }
}

let channel: Channel;
const initial = useSpeechStore.getState();
beforeEach(() => {
  channel = new Channel();
  window.__VELLICOR_IPC__ = channel;
  vi.stubGlobal("AudioContext", FakeAudio);
  beeps.length = 0;
  localStorage.clear();
  useSpeechStore.setState({ ...initial, phase: "idle", status: null }, true);
});
afterEach(() => {
  delete window.__VELLICOR_IPC__;
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the phase machine", () => {
  it("starts, follows the level, stops with the beep 120 ms later and answers the text", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    let finishStop!: (v: unknown) => void;
    channel.answers.set("speech_record_stop", () => new Promise((r) => (finishStop = r)));
    useSpeechStore.getState().set({ device: "mic", dir: "", language: "fr" });
    await useSpeechStore.getState().begin();
    expect(channel.called("speech_record_start")[0].args).toEqual({ device: "mic" });
    expect(useSpeechStore.getState().phase).toBe("recording");
    await eventually(() => expect(channel.handlers.get("speech://level")?.size).toBe(1));
    channel.emit("speech://level", { level: 0.5, secs: 1.5 });
    expect(useSpeechStore.getState()).toMatchObject({ level: 0.5, secs: 1.5 });
    expect(beeps).toEqual([880]);

    const text = useSpeechStore.getState().finish();
    expect(useSpeechStore.getState().phase).toBe("transcribing");
    expect(channel.handlers.get("speech://level")?.size).toBe(0);
    vi.advanceTimersByTime(STOP_BEEP_DELAY_MS - 1);
    expect(beeps).toEqual([880]);
    vi.advanceTimersByTime(1);
    expect(beeps).toEqual([880, 587]);
    finishStop({ text: "bonjour", audio_secs: 1, ms: 2 });
    await expect(text).resolves.toBe("bonjour");
    expect(channel.called("speech_record_stop")[0].args).toEqual({ language: "fr", dir: null });
    expect(useSpeechStore.getState()).toMatchObject({ phase: "idle", level: 0, secs: 0 });
  });

  it("a failed start or stop returns to idle and passes the error on; no sound when off", async () => {
    useSpeechStore.getState().set({ sound: false });
    const busy = { kind: "busy", message: "Es läuft schon eine Aufnahme" };
    channel.answers.set("speech_record_start", () => Promise.reject(busy));
    await expect(useSpeechStore.getState().begin()).rejects.toMatchObject(busy);
    expect(useSpeechStore.getState().phase).toBe("idle");
    channel.answers.delete("speech_record_start");
    await useSpeechStore.getState().begin();
    channel.answers.set("speech_record_stop", () => Promise.reject({ kind: "no_speech", message: "" }));
    await expect(useSpeechStore.getState().finish()).rejects.toMatchObject({ kind: "no_speech", message: "" });
    expect(useSpeechStore.getState().phase).toBe("idle");
    await new Promise((r) => setTimeout(r, STOP_BEEP_DELAY_MS + 10));
    expect(beeps).toEqual([]);
  });

  it("abort cancels a recording or a pending start, and nothing else", async () => {
    useSpeechStore.getState().abort();
    expect(channel.called("speech_record_cancel")).toHaveLength(0);
    let started!: () => void;
    channel.answers.set("speech_record_start", () => new Promise<void>((r) => (started = r)));
    const begun = useSpeechStore.getState().begin();
    expect(useSpeechStore.getState().phase).toBe("starting");
    useSpeechStore.getState().abort();
    expect(useSpeechStore.getState().phase).toBe("idle");
    started();
    await begun;
    // The start answered after the abort: that recording is cancelled too.
    expect(channel.called("speech_record_cancel")).toHaveLength(2);
    expect(useSpeechStore.getState().phase).toBe("idle");
    await flush();
    expect(channel.handlers.get("speech://level")?.size ?? 0).toBe(0);
  });
});

describe("the setup dialog's download record", () => {
  const start: DownloadState = { phase: "download", done: 0, total: 0 };
  it("moves through progress, the check and the end", () => {
    const seq = [
      { phase: "download", done: 0, total: 0 },
      { phase: "download", done: 10, total: 100 },
      { phase: "download", done: 100, total: 100 },
      { phase: "done", done: 100, total: 100 },
    ];
    const phases: string[] = [];
    let dl = start;
    for (const e of seq) phases.push((dl = reduceDownload(dl, e)).phase);
    expect(phases).toEqual(["download", "download", "verify", "done"]);
    const failed = reduceDownload({ phase: "download", done: 40, total: 100 }, { phase: "error", kind: "cancelled", message: "" });
    expect(failed).toEqual({ phase: "error", done: 40, total: 100, kind: "cancelled", message: "" });
  });

  it.each([
    [{ phase: "idle", done: 0, total: 0 }, false, "download"],
    [{ phase: "idle", done: 0, total: 0 }, true, "close"],
    [{ phase: "verify", done: 1, total: 1 }, false, "cancel"],
    [{ phase: "error", done: 0, total: 0, kind: "cancelled" }, false, "resume"],
    [{ phase: "error", done: 0, total: 0, kind: "download_failed" }, false, "resume"],
    [{ phase: "error", done: 0, total: 0, kind: "bad_checksum" }, false, "download"],
    [{ phase: "error", done: 0, total: 0, kind: "no_space" }, false, "download"],
    [{ phase: "done", done: 1, total: 1 }, false, "close"],
  ] as const)("%j installed=%s offers %s", (dl, installed, want) => {
    expect(setupAction(dl, installed)).toBe(want);
  });

  it("a build that cannot download offers neither Download nor Resume", () => {
    for (const dl of [
      { phase: "idle", done: 0, total: 0 },
      { phase: "error", done: 0, total: 0, kind: "download_failed" },
    ] as DownloadState[]) {
      expect(setupAction(dl, false, false)).toBe("close");
    }
  });

  it("a refused download command shows as an error", async () => {
    useSpeechStore.setState({ status: { installed: false, path: "", dir: "/d", free_bytes: 1, model_bytes: 7, cpu_ok: true } });
    channel.answers.set("speech_model_download", () => Promise.reject("ungültige Kennung"));
    await useSpeechStore.getState().startDownload();
    expect(useSpeechStore.getState().dl).toEqual({
      phase: "error",
      done: 0,
      total: 0,
      kind: "download_failed",
      message: "ungültige Kennung",
    });
  });
});
