// The manual address screen: the user types the web address of their portal.
import { _ } from "./i18n.js";
import { call } from "./bridge.js";
import { showCertificateIfUntrusted } from "./certificate.js";
import { showConnected } from "./connected.js";
import { errorText, text } from "./format.js";
import { isReachable } from "./probe.js";
import { $, setError, show } from "./screens.js";
import { session } from "./session.js";

export function showManual(fromScreen) {
  if (fromScreen) session.previousScreen = fromScreen;
  show("manual");
}

async function connect() {
  const button = $("manual-connect");
  setError("manual-error", "");
  button.disabled = true;
  const typed = $("manual-url").value;
  try {
    const saved = text(await call("save_target_url", { url: typed })) || typed;
    // An https address that does not answer may only lack the user's trust in its certificate.
    if (/^https:/i.test(saved) && !(await isReachable(saved)) && (await showCertificateIfUntrusted(saved))) return;
    showConnected("", saved, false);
  } catch (reason) {
    setError("manual-error", errorText(reason, _("Could not save this address.")));
  } finally {
    button.disabled = false;
  }
}

export function wireManual() {
  $("manual-back").addEventListener("click", () => show(session.previousScreen));
  $("manual-form").addEventListener("submit", (event) => {
    event.preventDefault();
    connect();
  });
}
