import { useEffect, useState } from "react";
import { onToast, type Toast } from "../platform/pageDialogs";

const MAX_SHOWN = 4;

export function ToastHost() {
  const [toasts, setToasts] = useState<Toast[]>([]);

  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const remove = (id: number) =>
      setToasts((list) => list.filter((toast) => toast.id !== id));
    const stop = onToast((toast) => {
      setToasts((list) => [...list.slice(-(MAX_SHOWN - 1)), toast]);
      const timer = setTimeout(
        () => {
          timers.delete(timer);
          remove(toast.id);
        },
        toast.kind === "error" ? 7000 : 3500,
      );
      timers.add(timer);
    });
    return () => {
      stop();
      for (const timer of timers) clearTimeout(timer);
    };
  }, []);

  if (toasts.length === 0) return null;
  const dismiss = (id: number) =>
    setToasts((list) => list.filter((toast) => toast.id !== id));
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((toast) => (
        <div
          key={toast.id}
          className={`toast ${toast.kind}`}
          role={toast.kind === "error" ? "alert" : "status"}
          data-toast={toast.kind}
          onClick={() => dismiss(toast.id)}
        >
          {toast.msg}
        </div>
      ))}
    </div>
  );
}
