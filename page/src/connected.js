// The connected screen: the portal in use and its other addresses.
import { _, format } from "./i18n.js";
import { call } from "./bridge.js";
import { errorText, list, record } from "./format.js";
import { beginFirstImport, hasWaitingFiles } from "./monitor.js";
import { openPortal } from "./portal.js";
import { trustedByItself } from "./probe.js";
import { $, setError, setText, show } from "./screens.js";
import { session } from "./session.js";

let addressWarnings = []; // what the last reading of the other addresses left out

export function showConnected(path = "", url = "", isLocalOnly = false, addresses = null) {
  session.activeInstancePath = path;
  session.activePortalUrl = url;
  session.activeLocalOnly = isLocalOnly;
  let message;
  if (isLocalOnly && !url) {
    message = _("Your archive lives on this computer. The portal opens privately here -- no home server involved.");
  } else if (path) {
    message = _("Open your private portal or check the import queue.");
  } else {
    message = _("Open your private portal. Import monitoring is available when this computer has a local Tessary installation.");
  }
  setText($("connected-text"), message);
  $("connected-monitor").hidden = !path;
  setError("portal-error", "");
  setText($("connected-using"), url ? format(_("Using {address}"), { address: url }) : "");
  $("connected-using").hidden = !url;
  setError("addresses-error", "");
  $("addresses-notice").hidden = true;
  if (!url) renderAddresses([]);
  else if (addresses) renderAddresses(addresses);
  else addressesOf(url).then(renderAddresses);
  show("connected");
  // Files handed over before an installation was chosen go to its import monitor at once.
  if (path && hasWaitingFiles()) beginFirstImport(path, url);
}

// The saved address first, then its other addresses; the saved one alone when the list
// cannot be had. What the reading left out is kept for the connected screen.
export async function addressesOf(saved) {
  let answer = {};
  try {
    // A host without warnings answers the plain list.
    const reply = await call("portal_addresses", { withWarnings: true });
    answer = Array.isArray(reply) ? { addresses: reply } : record(reply);
  } catch {
    // The saved address still works on its own.
  }
  addressWarnings = list(answer.warnings).filter((item) => typeof item === "string");
  const addresses = [saved];
  for (const item of list(answer.addresses)) {
    if (typeof item === "string" && item !== "" && !addresses.includes(item)) addresses.push(item);
  }
  return addresses;
}

// ---- Other addresses of the portal ---------------------------------------------------------

// The saved address, then the others, each other one with its remove button; the field to
// add one stays while fewer than four others are kept.
function renderAddresses(addresses) {
  session.portalAddresses = addresses;
  const target = $("address-list");
  target.replaceChildren(...addresses.map((address, index) => {
    const row = document.createElement("li");
    const shown = document.createElement("span");
    shown.className = "address";
    shown.textContent = address;
    row.append(shown);
    if (index > 0) {
      const remove = document.createElement("button");
      remove.type = "button";
      remove.className = "btn secondary";
      remove.textContent = _("Remove");
      remove.setAttribute("aria-label", format(_("Remove {address}"), { address }));
      remove.addEventListener("click", () => saveOtherAddresses(
        session.portalAddresses.slice(1).filter((other) => other !== address), remove, _("Could not remove this address.")));
      row.append(remove);
    }
    return row;
  }));
  setText($("addresses-warning"), addressWarnings.join("\n"));
  $("addresses-warning").hidden = addressWarnings.length === 0;
  $("portal-addresses").hidden = addresses.length === 0;
  $("address-form").hidden = addresses.length > 4;
}

let unencryptedNoticeGiven = false;

// Said once, the first time the user adds an address the application will not use unasked.
function noticeUnencrypted(added) {
  if (unencryptedNoticeGiven || !added.some((address) => /^http:/i.test(address) && !trustedByItself(address))) return;
  unencryptedNoticeGiven = true;
  setText($("addresses-notice"),
    _("Addresses that start with http:// are not encrypted; Tessary Desktop will ask before it uses one."));
  $("addresses-notice").hidden = false;
}

async function saveOtherAddresses(others, button, fallback) {
  setError("addresses-error", "");
  button.disabled = true;
  try {
    const stored = list(await call("save_portal_addresses", { urls: others })).filter((item) => typeof item === "string");
    const before = session.portalAddresses;
    addressWarnings = []; // the file now holds just these
    renderAddresses([session.portalAddresses[0], ...stored]);
    noticeUnencrypted(stored.filter((address) => !before.includes(address)));
    return true;
  } catch (reason) {
    setError("addresses-error", errorText(reason, fallback));
    return false;
  } finally {
    button.disabled = false;
  }
}

async function addAddress() {
  const field = $("address-new");
  if (await saveOtherAddresses([...session.portalAddresses.slice(1), field.value], $("address-add"), _("Could not save this address."))) {
    field.value = "";
  }
}

export function wireConnected() {
  $("address-form").addEventListener("submit", (event) => {
    event.preventDefault();
    addAddress();
  });
  $("connected-portal").addEventListener("click", () => openPortal());
  $("connected-monitor").addEventListener("click", () => beginFirstImport(session.activeInstancePath, session.activePortalUrl));
}
