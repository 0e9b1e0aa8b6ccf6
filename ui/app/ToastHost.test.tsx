import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { showToast } from "../platform/pageDialogs";
import { ToastHost } from "./ToastHost";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
const shown = () =>
  [...host.querySelectorAll<HTMLElement>(".toast")].map((t) => t.textContent);

beforeEach(() => {
  vi.useFakeTimers();
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<ToastHost />));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

const toast = (msg: string, kind?: "ok" | "error") =>
  act(() => showToast(msg, kind));

describe("ToastHost", () => {
  it("shows at most the last four, oldest first", () => {
    for (const msg of ["1", "2", "3", "4", "5"]) toast(msg);
    expect(shown()).toEqual(["2", "3", "4", "5"]);
  });

  it("keeps an error 7 s and any other toast 3.5 s", () => {
    toast("fine");
    toast("broken", "error");
    const error = host.querySelector<HTMLElement>(".toast.error")!;
    expect(error.getAttribute("role")).toBe("alert");
    expect(error.dataset.toast).toBe("error");
    act(() => {
      vi.advanceTimersByTime(3499);
    });
    expect(shown()).toEqual(["fine", "broken"]);
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(shown()).toEqual(["broken"]);
    act(() => {
      vi.advanceTimersByTime(3500);
    });
    expect(host.querySelector(".toasts")).toBeNull();
  });

  it("removes a toast on a click", () => {
    toast("a");
    toast("b");
    act(() => host.querySelector<HTMLElement>(".toast")!.click());
    expect(shown()).toEqual(["b"]);
  });
});
