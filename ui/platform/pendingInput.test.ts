import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import {
  INPUT_IDLE_MS,
  INPUT_LIMIT_MS,
  inputDelivered,
} from "./pendingInput";

let seen = 0;
// What the shell's page script counts, as the web view hands the keys over.
const key = (type = "keydown") => {
  seen++;
  window.dispatchEvent(new KeyboardEvent(type, { key: "a" }));
};

beforeEach(() => {
  vi.useFakeTimers();
  seen = 0;
  const shell = new FakeShell();
  window.__VELLICOR_IPC__ = Object.assign(shell, { keyEvents: () => seen });
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__VELLICOR_IPC__;
});

function settle(p: Promise<boolean>) {
  const out: { value?: boolean } = {};
  void p.then((v) => (out.value = v));
  return out;
}

describe("waiting for the keys typed before a close request", () => {
  it("goes on at once when the page has them all, or cannot count them", async () => {
    key();
    key("keyup");
    await expect(inputDelivered(2)).resolves.toBe(true);
    await expect(inputDelivered(0)).resolves.toBe(true);
    window.__VELLICOR_IPC__ = new FakeShell();
    await expect(inputDelivered(5)).resolves.toBe(true);
  });

  it("goes on once the last key has been handled, while they keep coming", async () => {
    const done = settle(inputDelivered(3));
    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(INPUT_LIMIT_MS / 4);
      expect(done.value).toBeUndefined();
      key(i % 2 ? "keyup" : "keydown");
    }
    // Not inside the key's own event: after it, when the editor has taken it.
    expect(done.value).toBeUndefined();
    await vi.advanceTimersByTimeAsync(0);
    expect(done.value).toBe(true);
  });

  it.each([
    ["no key comes", [], INPUT_IDLE_MS],
    ["keys trickle past the limit", Array(40).fill(INPUT_IDLE_MS / 2), INPUT_LIMIT_MS],
  ])("gives up when %s", async (_what, gaps: number[], limit: number) => {
    const done = settle(inputDelivered(1000));
    let at = 0;
    for (const gap of gaps) {
      if (at + gap >= limit) break;
      await vi.advanceTimersByTimeAsync(gap);
      at += gap;
      key();
    }
    await vi.advanceTimersByTimeAsync(limit - at - 1);
    expect(done.value).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(done.value).toBe(false);
  });
});
