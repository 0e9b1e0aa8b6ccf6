import { useEffect, useRef, type RefObject } from "react";

/** Closes a menu on a mouse press outside `box` and on Escape. */
export function useDismiss(
  box: RefObject<HTMLElement | null>,
  onClose: () => void,
  /** While set, the page is asking something else and the menu stays. */
  paused?: RefObject<boolean>,
): void {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (paused?.current) return;
      if (!box.current?.contains(e.target as Node)) close.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !paused?.current) close.current();
    };
    document.addEventListener("mousedown", onDown, true);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [box, paused]);
}
