// The page's dialog frame: an overlay that closes on Escape and on a press outside the dialog, and a
// head with the title and a close button. Without `onClose` the dialog waits for an answer from its
// own content: it has no close button, and Escape and a press outside do nothing.
import { useEffect, useLayoutEffect, useRef, type HTMLAttributes, type ReactNode, type RefObject } from "react";
import { useTranslate } from "./texts";

/** Room kept free below a dialog that has grown. */
const EDGE_PX = 20;

/**
 * Centred when it opens; from then on the dialog's top edge stays where it was while its content grows or
 * shrinks, so what lies under the pointer does not move. It rises only as far as it must to stay inside
 * the window. Its overlay is the element's parent.
 */
export function useSteadyTop(box: RefObject<HTMLElement | null>): void {
  useLayoutEffect(() => {
    const el = box.current;
    const overlay = el?.parentElement;
    if (!el || !overlay || typeof ResizeObserver === "undefined") return;
    let top = Math.max(0, el.getBoundingClientRect().top);
    const place = () => {
      top = Math.max(0, Math.min(top, window.innerHeight - el.offsetHeight - EDGE_PX));
      el.style.marginTop = `${top}px`;
    };
    overlay.classList.add("steady");
    place();
    const watch = new ResizeObserver(place);
    watch.observe(el);
    window.addEventListener("resize", place);
    return () => {
      watch.disconnect();
      window.removeEventListener("resize", place);
    };
  }, [box]);
}

interface DialogProps extends Omit<HTMLAttributes<HTMLDivElement>, "title"> {
  /** The dialog's own class, beside "dialog". */
  kind: string;
  title: string;
  onClose?: () => void;
  /** Escape is taken before anything else on the page can see it. */
  escapeFirst?: boolean;
  children: ReactNode;
}

export function Dialog({
  kind,
  title,
  onClose,
  escapeFirst = false,
  children,
  ...attrs
}: DialogProps) {
  const t = useTranslate();
  const box = useRef<HTMLDivElement>(null);
  // The newest callback, so that a parent's render neither re-registers the key nor moves the focus.
  const close = useRef(onClose);
  close.current = onClose;
  useSteadyTop(box);

  // A field that took the focus on mounting keeps it.
  useEffect(() => {
    if (!box.current?.contains(document.activeElement)) box.current?.focus();
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || !close.current) return;
      if (escapeFirst) e.stopPropagation();
      close.current();
    };
    window.addEventListener("keydown", onKey, escapeFirst);
    return () => window.removeEventListener("keydown", onKey, escapeFirst);
  }, [escapeFirst]);

  return (
    <div
      className="overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close.current?.();
      }}
    >
      <div
        className={`dialog ${kind}`}
        role="dialog"
        aria-label={title}
        tabIndex={-1}
        ref={box}
        {...attrs}
      >
        <div className="dialog-head">
          <h2>{title}</h2>
          {onClose && (
            <button
              className="icon"
              aria-label={t("common.close")}
              onClick={() => close.current?.()}
            >
              ×
            </button>
          )}
        </div>
        {children}
      </div>
    </div>
  );
}
