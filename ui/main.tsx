import "./styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./editor/settings";
import "./editor/theme";
import { App } from "./app/App";
import { installPageGuards } from "./platform/pageEntry";

installPageGuards();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
