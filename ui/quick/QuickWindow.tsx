import { useEffect } from "react";

export function QuickWindow() {
  useEffect(() => {
    document.documentElement.classList.add("is-quick");
  }, []);
  return (
    <main data-view="quick" className="vl-quick">
      <h1>Vellicor</h1>
    </main>
  );
}
