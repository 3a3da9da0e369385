// The page's entry point: every screen's controls are wired, the host's window and drop events
// are followed, and the start-up decision runs. No command answer, however odd, may throw here.
"use strict"; // the bundle keeps its entry's directive, and so the whole page script is strict

import { wireBackground } from "./background.js";
import { bridge } from "./bridge.js";
import { wireCertificate } from "./certificate.js";
import { wireConnected } from "./connected.js";
import { wireDone } from "./done.js";
import { record } from "./format.js";
import { loadTranslations } from "./i18n.js";
import { wireManual } from "./manual.js";
import { onDragDrop, setWindowHidden, wireMonitor } from "./monitor.js";
import { wirePortal } from "./portal.js";
import { checkSavedInstance, showCannotStart, wireStart } from "./start.js";
import { wireWizard } from "./wizard.js";

function wire() {
  wirePortal();
  wireStart();
  wireCertificate();
  wireConnected();
  wireManual();
  wireWizard();
  wireDone();
  wireMonitor();
  wireBackground();
  // Files dropped on the page itself must never make the view navigate to them; the host
  // reports the dropped paths through its own drag-and-drop events.
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("drop", (event) => event.preventDefault());
}

async function start() {
  if (!bridge || typeof bridge.invoke !== "function") {
    showCannotStart();
    return;
  }
  // The texts in the user's language first, so no screen shows English on the way.
  await loadTranslations();
  wire();
  // Where the page is not told it is hidden (WebKit under some window managers), the host
  // reports the window's own state.
  if (typeof bridge.onWindowState === "function") {
    try {
      bridge.onWindowState((state) => setWindowHidden(record(state).hidden === true));
    } catch {
      // Then only the page's own visibility counts.
    }
  }
  if (typeof bridge.onDragDrop === "function") {
    try {
      bridge.onDragDrop((event) => {
        try {
          onDragDrop(event);
        } catch {
          // A malformed event from the host must not break later ones.
        }
      });
    } catch {
      // Without drag-and-drop events the page simply has no drop support.
    }
  }
  checkSavedInstance();
}

start();
