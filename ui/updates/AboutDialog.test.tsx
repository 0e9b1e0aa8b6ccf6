import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it } from "vitest";
import { ScriptedChannel } from "../testing/scriptedChannel";
import { AboutDialog } from "./AboutDialog";
import { downloadPageUrl } from "./check";
import { useUpdateStore } from "./store";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let channel: ScriptedChannel;
let root: Root;
let host: HTMLDivElement;

const q = <T extends HTMLElement = HTMLElement>(css: string) =>
  host.querySelector<T>(css);
const settle = () => act(async () => {});

beforeEach(async () => {
  channel = new ScriptedChannel();
  channel.answers.set("plugin:app|version", () => "1.5.0");
  channel.answers.set("plugin:updater|check", () => ({
    version: "1.6.0",
    rid: "7",
  }));
  window.__VELLICOR_IPC__ = channel;
  useUpdateStore.setState({ auto: false, latest: "1.6.0" });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(<AboutDialog onClose={() => {}} />));
  await settle();
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete window.__VELLICOR_IPC__;
});

const event = (payload: unknown) =>
  act(async () => channel.emit("updater://7", payload));

it("offers a known update at once and shows the download, then the installation", async () => {
  expect(q("[data-about=version]")!.textContent).toContain("1.5.0");
  const install = q("[data-about=install]");
  expect(install).not.toBeNull();

  const held = channel.hold("plugin:updater|download_and_install");
  await act(async () => install!.click());
  await event({ event: "Started", data: { contentLength: 0 } });
  await event({ event: "Progress", data: { chunkLength: 100 } });
  expect(q("[data-about=progress]")).not.toBeNull();
  expect(q(".about-progress")).toBeNull();
  expect(
    (q("[data-about=update] button.primary") as HTMLButtonElement).disabled,
  ).toBe(true);

  await event({ event: "Started", data: { contentLength: 400 } });
  await event({ event: "Progress", data: { chunkLength: 100 } });
  expect((q(".about-progress") as HTMLProgressElement).value).toBe(50);
  await event({ event: "Progress", data: { chunkLength: 200 } });
  expect(q(".about-progress")).toBeNull();

  await act(async () => held.release(null));
  await settle();
  expect(channel.argsOf("plugin:process|restart")).toHaveLength(1);
  expect(q("[data-about=progress]")).not.toBeNull();
});

it("shows a failed installation with the download page and lets the user check again", async () => {
  channel.answers.set("plugin:updater|download_and_install", () =>
    Promise.reject("the package does not match its signature"),
  );
  await act(async () => q("[data-about=install]")!.click());
  await settle();
  expect(q("[data-about=failed]")).not.toBeNull();
  expect(channel.argsOf("plugin:process|restart")).toHaveLength(0);
  expect(
    (q("[data-about=update] button.primary") as HTMLButtonElement).disabled,
  ).toBe(false);

  await act(async () =>
    q<HTMLButtonElement>("[data-about=failed] button")!.click(),
  );
  expect(channel.argsOf("plugin:opener|open_url")).toEqual([
    { url: downloadPageUrl, with: undefined },
  ]);

  channel.answers.set("plugin:updater|check", () => null);
  await act(async () =>
    q<HTMLButtonElement>("[data-about=update] button.primary")!.click(),
  );
  await settle();
  expect(q(".about-ok")).not.toBeNull();
  expect(useUpdateStore.getState().latest).toBeNull();
});
