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

// The host's events are listened to before anything is awaited: files opened at start arrive as a
// drop right after the page loads, and would be lost while the texts were still loading. Until
// the screens are wired, the events wait in order.
let wired = false;
const earlyEvents = [];

function deliver(handle, event) {
  try {
    handle(event);
  } catch {
    // A malformed event from the host must not break later ones.
  }
}

function fromHost(handle) {
  return (event) => (wired ? deliver(handle, event) : earlyEvents.push([handle, event]));
}

function listenToHost() {
  // Where the page is not told it is hidden (WebKit under some window managers), the host
  // reports the window's own state.
  if (typeof bridge.onWindowState === "function") {
    try {
      bridge.onWindowState(fromHost((state) => setWindowHidden(record(state).hidden === true)));
    } catch {
      // Then only the page's own visibility counts.
    }
  }
  if (typeof bridge.onDragDrop === "function") {
    try {
      bridge.onDragDrop(fromHost(onDragDrop));
    } catch {
      // Without drag-and-drop events the page simply has no drop support.
    }
  }
}

async function start() {
  if (!bridge || typeof bridge.invoke !== "function") {
    showCannotStart();
    return;
  }
  listenToHost();
  // The texts in the user's language first, so no screen shows English on the way.
  await loadTranslations();
  wire();
  wired = true;
  for (const [handle, event] of earlyEvents.splice(0)) deliver(handle, event);
  checkSavedInstance();
}

start();
