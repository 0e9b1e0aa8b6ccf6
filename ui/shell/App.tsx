import { QuickWindow } from "../quick/QuickWindow";
import { MainWindow } from "./MainWindow";
import { viewForHash } from "./view";

export function App() {
  if (viewForHash(window.location.hash) === "quick") return <QuickWindow />;
  return <MainWindow />;
}
