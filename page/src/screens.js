// The screen switch: exactly one screen is visible at a time. Screens talk to each other only
// through exported functions; what happens when a screen appears or an error line changes is
// told to the screen that cares through the listeners registered here.
export const $ = (id) => document.getElementById(id);

export const filled = (input) => input.value.trim() !== "";

// Texts that come from commands are always inserted as text.
export function setText(element, value) {
  if (element.textContent !== value) element.textContent = value;
}

const showListeners = [];
const errorListeners = new Map();

// `listener(id)` runs each time `show(id)` has made screen `id` the visible one.
export function onShow(listener) {
  showListeners.push(listener);
}

// `listener(message)` runs each time `setError(id, message)` writes to error line `id`.
export function onSetError(id, listener) {
  errorListeners.set(id, listener);
}

export function currentScreen() {
  const active = document.querySelector("section.screen.active");
  return active ? active.id : "loading";
}

export function show(id) {
  const leaving = document.querySelector("section.screen.active");
  const focusWasInside = !document.activeElement || document.activeElement === document.body ||
    (leaving !== null && leaving.contains(document.activeElement));
  for (const screen of document.querySelectorAll("section.screen")) {
    screen.classList.toggle("active", screen.id === id);
  }
  document.body.classList.toggle("wide", id === "first-import");
  for (const listener of showListeners) listener(id);
  // Keyboard and screen-reader users land on the new screen's heading instead of the
  // document start when the control they used has just been hidden.
  if (focusWasInside && leaving !== null && leaving.id !== id) {
    const heading = document.querySelector(`#${id} h1`);
    if (heading) heading.focus({ preventScroll: true });
  }
}

export function setError(id, message) {
  const listener = errorListeners.get(id);
  if (listener) listener(message);
  setText($(id), message);
}

// Portal and demo failures go to the active screen's own error line.
export function activeErrorLine() {
  return document.querySelector("section.screen.active .error") || $("portal-error");
}
