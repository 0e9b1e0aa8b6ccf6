import "./styles.css";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import "./editor/settings";
import "./editor/theme";
import { App } from "./app/App";
import { installPageGuards } from "./platform/pageEntry";

installPageGuards();

// Drawn within the script's own run, not in a task after it: each task the scheduler posts waits its turn
// behind the start's other work in the web view, and the first frame would wait with it.
const root = createRoot(document.getElementById("root")!);
flushSync(() =>
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
