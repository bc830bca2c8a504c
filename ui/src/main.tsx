import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./root/AppRoot";
import "./styles.css";

createRoot(document.getElementById("root") as HTMLElement).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
