// Which rows of a long list of equal rows are drawn: those in the view of the nearest scrolling
// ancestor and a margin either side. The list keeps its full height by padding, so it scrolls as if
// every row were there, and drawing costs what the view shows, however long the list.
import { useLayoutEffect, useState, type RefObject } from "react";

/** Rows drawn past each edge of the view, so that scrolling shows no blank before the next draw. */
export const SHOWN_MARGIN = 20;
/** The range moves in steps of this many rows, so that scrolling draws again only now and then. */
const STEP = 10;
/** A row with the gap after it, as the style sheet sets them, until a drawn row is measured. */
export const DEFAULT_PITCH = 30;

/** The first row drawn and the one after the last, for a list whose top is `listTop`. */
export function shownRange(
  count: number,
  pitch: number,
  listTop: number,
  view: { top: number; bottom: number },
): [number, number] {
  const from = Math.floor((view.top - listTop) / pitch) - SHOWN_MARGIN;
  const to = Math.ceil((view.bottom - listTop) / pitch) + SHOWN_MARGIN;
  const first = Math.min(count, Math.max(0, Math.floor(from / STEP) * STEP));
  const last = Math.min(count, Math.max(first, Math.ceil(to / STEP) * STEP));
  return [first, last];
}

function scrollerOf(el: HTMLElement): HTMLElement | null {
  for (let up = el.parentElement; up; up = up.parentElement) {
    const { overflowY } = getComputedStyle(up);
    if (overflowY === "auto" || overflowY === "scroll") return up;
  }
  return null;
}

/** [first, after the last, pitch] of the rows of `list` to draw out of `count`. */
export function useShownRange(
  list: RefObject<HTMLElement | null>,
  count: number,
): [number, number, number] {
  const [shown, setShown] = useState<[number, number, number]>([
    0,
    2 * SHOWN_MARGIN,
    DEFAULT_PITCH,
  ]);
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    const scroller = scrollerOf(el);
    const update = () => {
      const row = el.firstElementChild as HTMLElement | null;
      const gap = parseFloat(getComputedStyle(el).rowGap) || 0;
      const pitch =
        row && row.offsetHeight > 0 ? row.offsetHeight + gap : DEFAULT_PITCH;
      let view = scroller?.getBoundingClientRect() ?? {
        top: 0,
        bottom: window.innerHeight,
      };
      // Before the first layout there is no view to go by: the window's height stands in.
      if (view.bottom <= view.top)
        view = { top: view.top, bottom: view.top + window.innerHeight };
      const [first, last] = shownRange(
        count,
        pitch,
        el.getBoundingClientRect().top,
        view,
      );
      setShown((s) =>
        s[0] === first && s[1] === last && s[2] === pitch
          ? s
          : [first, last, pitch],
      );
    };
    update();
    const target: EventTarget = scroller ?? window;
    target.addEventListener("scroll", update, { passive: true });
    window.addEventListener("resize", update);
    const resize =
      typeof ResizeObserver === "undefined" || !scroller
        ? null
        : new ResizeObserver(update);
    resize?.observe(scroller!);
    return () => {
      target.removeEventListener("scroll", update);
      window.removeEventListener("resize", update);
      resize?.disconnect();
    };
  }, [list, count]);
  const last = Math.min(shown[1], count);
  return [Math.min(shown[0], last), last, shown[2]];
}
