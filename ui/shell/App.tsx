import { QuickWindow } from "../quick/QuickWindow";
import { viewForHash } from "./view";

export function App() {
  if (viewForHash(window.location.hash) === "quick") return <QuickWindow />;
  return (
    <main data-view="main" className="vl-main">
      <h1>Vellicor</h1>
    </main>
  );
}
