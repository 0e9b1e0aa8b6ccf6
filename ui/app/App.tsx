import { QuickWindow } from "../quick/QuickWindow";
import { MainWindow } from "./MainWindow";
import { TooltipHost } from "./TooltipHost";
import { viewForHash } from "./view";

export function App() {
  const view =
    viewForHash(window.location.hash) === "quick" ? (
      <QuickWindow />
    ) : (
      <MainWindow />
    );
  return (
    <>
      {view}
      <TooltipHost />
    </>
  );
}
