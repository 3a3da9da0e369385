// Start-up and installations: the start-up decision (loading), the unreachable portal, the list
// of local installations, the welcome screen, and the dialog that confirms forgetting the portal.
import { _, format } from "./i18n.js";
import { call } from "./bridge.js";
import { showCertificateIfUntrusted } from "./certificate.js";
import { addressesOf, showConnected } from "./connected.js";
import { errorText, joinAddresses, list, record, text } from "./format.js";
import { showManual } from "./manual.js";
import { openPortal } from "./portal.js";
import { pickAddress, trustedByItself } from "./probe.js";
import { $, setError, setText, show } from "./screens.js";
import { session } from "./session.js";
import { beginWizard } from "./wizard.js";

// ---- Start-up decision -------------------------------------------------------------------

export async function checkSavedInstance() {
  let saved;
  let instances;
  try {
    saved = await call("target_url");
    if (typeof saved !== "string" || saved.trim() === "") {
      await goToDiscovery();
      return;
    }
    instances = await call("discover_local_instances");
  } catch (reason) {
    $("loading-spinner").classList.add("stopped");
    setText($("loading-title"), _("Tessary needs a little help"));
    setText($("loading-text"), errorText(reason, _("Choose how you want to connect.")));
    setTimeout(() => show("welcome"), 900);
    return;
  }
  // A configured local installation wins without a probe: its address may have moved while
  // its local controls (the Sink) still work.
  const addresses = await addressesOf(saved);
  const local = list(instances).find((item) => record(item).configured === true);
  if (local) {
    showConnected(text(local.path), saved, local.localOnly === true, addresses);
    return;
  }
  // Besides the saved address only addresses trustworthy by themselves are used unasked; the
  // others are asked at the same time, to be offered when none of those answers.
  const usable = addresses.filter((address, index) => index === 0 || trustedByItself(address));
  const unencrypted = addresses.filter((address) => !usable.includes(address));
  const usableAnswering = pickAddress(usable);
  const unencryptedAnswering = unencrypted.length > 0 ? pickAddress(unencrypted) : Promise.resolve(null);
  const answering = await usableAnswering;
  if (answering) {
    showConnected("", answering, false, addresses);
    return;
  }
  session.portalAddresses = addresses;
  for (const address of usable) {
    if (await showCertificateIfUntrusted(address)) return;
  }
  showUnreachable(addresses, await unencryptedAnswering);
}

let offeredAddress = ""; // the unencrypted address the unreachable screen offers

// The unreachable screen; an unencrypted address that answers is offered, never used unasked.
function showUnreachable(addresses, offered) {
  offeredAddress = offered || "";
  const unreached = addresses.filter((address) => address !== offeredAddress);
  setText($("unreachable-text"),
    format(_("Couldn't reach {addresses}. The server may be off, or its address may have changed."), {
      addresses: joinAddresses(unreached),
    }));
  setText($("unreachable-offer-text"), offeredAddress ? format(_("{address} answers, but it is not encrypted."), { address: offeredAddress }) : "");
  $("unreachable-offer").hidden = !offeredAddress;
  show("unreachable");
}

// The user's choice of the offered address: the portal opens at its start page.
function useOfferedAddress() {
  const address = offeredAddress;
  if (!address) return;
  offeredAddress = "";
  $("unreachable-offer").hidden = true;
  showConnected("", address, false, session.portalAddresses);
  openPortal(address);
}

export function retryStart() {
  $("loading-spinner").classList.remove("stopped");
  setText($("loading-title"), _("Finding your Tessary"));
  setText($("loading-text"), _("Looking for your saved portal and the installations on this computer."));
  show("loading");
  checkSavedInstance();
}

// Forgetting the portal also forgets its other addresses for good, so the user confirms that.
function confirmForgettingAddresses() {
  if (session.portalAddresses.length < 2) return Promise.resolve(true);
  const dialog = $("reconfigure-dialog");
  return new Promise((resolve) => {
    dialog.returnValue = "";
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "forget"), { once: true });
    dialog.showModal();
  });
}

export async function reconfigure() {
  if (!(await confirmForgettingAddresses())) return;
  session.portalAddresses = [];
  try {
    await call("forget_instance");
  } catch {
    // Nothing saved to forget counts as done.
  }
  await goToDiscovery();
}

async function goToDiscovery() {
  let instances;
  try {
    instances = await call("discover_local_instances");
  } catch {
    show("welcome");
    return;
  }
  const records = list(instances).filter((item) => item !== null && typeof item === "object" && !Array.isArray(item));
  if (records.length > 0) {
    renderInstances(records);
    show("instances");
  } else {
    show("welcome");
  }
}

// ---- Installation list -------------------------------------------------------------------

function renderInstances(records) {
  const target = $("instance-list");
  target.replaceChildren();
  for (const item of records) {
    const path = text(item.path);
    const siteUrl = text(item.siteUrl);
    const card = document.createElement("button");
    card.type = "button";
    card.className = "instance-card";
    const name = document.createElement("span");
    name.className = "name";
    name.textContent = text(item.name) || _("Tessary");
    const where = document.createElement("span");
    where.className = "path";
    where.textContent = path;
    where.title = path;
    const action = document.createElement("span");
    action.className = "action";
    if (item.localOnly === true) {
      action.textContent = _("Open on this computer");
      card.addEventListener("click", () => showConnected(path, "", true));
    } else if (item.configured === true) {
      action.textContent = format(_("Open {address}"), { address: siteUrl });
      card.addEventListener("click", () => openLocalInstance(card, path, siteUrl));
    } else {
      action.textContent = _("Finish setup for this installation");
      card.addEventListener("click", () => beginWizard(path));
    }
    card.append(name, where, action);
    const row = document.createElement("li");
    row.append(card);
    target.append(row);
  }
}

async function openLocalInstance(card, path, siteUrl) {
  setError("instances-error", "");
  card.disabled = true;
  try {
    const saved = await call("save_target_url", { url: siteUrl });
    showConnected(path, text(saved) || siteUrl, false);
  } catch (reason) {
    setError("instances-error", errorText(reason, _("Could not open this installation.")));
  } finally {
    card.disabled = false;
  }
}

// Without a host bridge nothing can work; the loading screen says so and stays.
export function showCannotStart() {
  $("loading-spinner").classList.add("stopped");
  setText($("loading-title"), _("Tessary Desktop could not start"));
  setText($("loading-text"), _("Restart the app and try again."));
}

export function wireStart() {
  $("unreachable-retry").addEventListener("click", retryStart);
  $("unreachable-use").addEventListener("click", useOfferedAddress);
  $("unreachable-reconfigure").addEventListener("click", reconfigure);
  $("instances-manual").addEventListener("click", () => showManual("instances"));
  $("instances-setup").addEventListener("click", () => beginWizard());
  $("welcome-manual").addEventListener("click", () => showManual("welcome"));
  $("welcome-setup").addEventListener("click", () => beginWizard());
}
