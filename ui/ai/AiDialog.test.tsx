import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ScriptedChannel, type Held } from "../testing/scriptedChannel";
import { AiDialog } from "./AiDialog";
import type { AiSource } from "./requestTexts";
import { useAiSettings } from "./settings";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const SOURCE: AiSource = {
  from: 0,
  to: 5,
  original: "Hello",
  sent: "Hello",
  held: [],
  parts: [{ from: 0, to: 5, text: "Hello" }],
};

let channel: ScriptedChannel;
let root: Root | null;
let host: HTMLDivElement;
let onClose: ReturnType<typeof vi.fn<() => void>>;

// Lets every promise that can settle now do so, however many hops it takes.
const settle = () => act(() => new Promise<void>((ok) => setTimeout(ok, 0)));
const $ = (css: string) => host.querySelector<HTMLElement>(css);

beforeEach(async () => {
  channel = new ScriptedChannel();
  window.__VELLICOR_IPC__ = channel;
  useAiSettings.getState().set({ provider: "custom", url: "http://127.0.0.1:9/v1", model: "m" });
  onClose = vi.fn<() => void>();
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () =>
    root!.render(
      <AiDialog
        mode="improve"
        scope="all"
        source={SOURCE}
        stale={() => false}
        onAccept={() => {}}
        onClose={onClose}
        onOpenSettings={() => {}}
      />,
    ),
  );
});
afterEach(() => {
  if (root) act(() => root!.unmount());
  host.remove();
  delete window.__VELLICOR_IPC__;
});

const phaseShown = () =>
  $("[role=alert]") ? "error" : $("[data-ai=stream]") ? "run" : $("[data-ai=send]") ? "form" : "result";
const chatEvent = () => [...channel.handlers.keys()].find((e) => e.startsWith("ai://"));
const listening = () => [...channel.handlers].some(([e, set]) => e.startsWith("ai://") && set.size > 0);
const startedIds = () => channel.argsOf("ai_chat_start").map((a) => a.id as string);
const cancelledIds = () => channel.argsOf("ai_chat_cancel").map((a) => a.id as string);

async function send() {
  await act(async () => $("[data-ai=send]")!.click());
}

const ways = {
  Escape: () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })),
  "a click outside": () => $(".overlay")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })),
  "the close button": () => $(".dialog-head button")!.click(),
  Stop: () => $(".dialog-actions button")!.click(),
  "the dialog going away": () => {
    root!.unmount();
    root = null;
  },
};

/** Brings a send into the given state; answers the call still held there, if any. */
async function reach(state: "key" | "start" | "stream"): Promise<Held | null> {
  const key = channel.hold("keychain_get");
  const start = channel.hold("ai_chat_start");
  await send();
  if (state === "key") return key;
  key.release(null);
  await settle();
  expect(startedIds()).toHaveLength(1);
  if (state === "start") return start;
  start.release(null);
  await settle();
  await act(async () => channel.emit(chatEvent()!, { type: "chunk", text: "Hel" }));
  expect($("[data-ai=stream]")!.textContent).toBe("Hel");
  return null;
}

describe("ending a chat from the AI dialog", () => {
  const states = ["key", "start", "stream"] as const;
  const cases = states.flatMap((state) => Object.keys(ways).map((way) => [state, way] as const));

  it.each(cases)("in state %s, %s ends it on the native side and nothing late shows", async (state, way) => {
    const held = await reach(state);
    await act(async () => ways[way as keyof typeof ways]());
    const id = startedIds()[0];
    if (state === "stream") expect(cancelledIds()).toEqual([id]);

    // Whatever was under way answers only now, and the service keeps talking.
    const event = chatEvent();
    if (event) {
      await act(async () => {
        channel.emit(event, { type: "chunk", text: "lo" });
        channel.emit(event, { type: "done" });
      });
    }
    held?.release(state === "key" ? "sk-key" : null);
    await settle();

    if (state === "key") expect(startedIds()).toEqual([]);
    else expect(cancelledIds()).toEqual([id]);
    expect(listening()).toBe(false);
    expect(onClose).toHaveBeenCalledTimes(way === "Stop" || way === "the dialog going away" ? 0 : 1);
    // Closing leaves the dialog to its host, so until the host removes it, it shows the run it ended.
    if (root) expect(phaseShown()).toBe(way === "Stop" ? "form" : "run");
  });

  it("a start that fails after Stop shows no error", async () => {
    const start = (await reach("start"))!;
    await act(async () => ways.Stop());
    start.release({ kind: "unreachable", message: "down" }, true);
    await settle();
    expect(phaseShown()).toBe("form");
  });

  it("a new send after Stop streams on its own id and the old one stays silent", async () => {
    await reach("stream");
    const first = chatEvent()!;
    await act(async () => ways.Stop());
    await send();
    await settle();
    const second = startedIds()[1];
    await act(async () => {
      channel.emit(first, { type: "chunk", text: "STALE" });
      channel.emit(`ai://${second}`, { type: "chunk", text: "FRESH" });
      channel.emit(`ai://${second}`, { type: "done" });
    });
    expect(cancelledIds()).toEqual([startedIds()[0]]);
    expect(host.textContent).toContain("FRESH");
    expect(host.textContent).not.toContain("STALE");
  });
});
