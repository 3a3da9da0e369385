// The done screen: what a finished setup says, its one-time login and its warnings.
import { _, format } from "./i18n.js";
import { list, text } from "./format.js";
import { beginFirstImport } from "./monitor.js";
import { openPortal } from "./portal.js";
import { $, setError, setText, show } from "./screens.js";
import { session } from "./session.js";

let pendingUrl = "";

// `localOnly`: the setup chose "Just this computer for now".
export function showDone(result, localOnly) {
  pendingUrl = text(result.url);
  session.activePortalUrl = pendingUrl;
  session.activeInstancePath = text(result.instancePath);
  session.activeLocalOnly = localOnly;
  $("done-local-hint").hidden = !localOnly;
  setError("done-error", "");

  const credentialsBox = $("done-credentials");
  const credentials = result.adminCredentials;
  if (credentials !== null && typeof credentials === "object") {
    const heading = document.createElement("strong");
    heading.textContent = _("Save this login now -- it's shown only once:");
    const user = document.createElement("div");
    user.textContent = format(_("Username: {username}"), { username: text(credentials.username) });
    const password = document.createElement("div");
    password.textContent = format(_("Password: {password}"), { password: text(credentials.password) });
    credentialsBox.replaceChildren(heading, user, password);
    credentialsBox.hidden = false;
  } else {
    credentialsBox.replaceChildren();
    credentialsBox.hidden = true;
  }

  const warnings = list(result.warnings).filter((item) => typeof item === "string");
  const warningsBox = $("done-warnings");
  if (warnings.length > 0) {
    setText($("done-text"), _("Setup finished, but a couple of things need attention:"));
    warningsBox.textContent = warnings.join("\n");
    warningsBox.hidden = false;
  } else {
    setText($("done-text"), localOnly
      ? _("Everything is installed on this computer. Your portal opens privately right here.")
      : _("Everything is installed and configured."));
    warningsBox.textContent = "";
    warningsBox.hidden = true;
  }
  show("done");
}

export function wireDone() {
  $("done-portal").addEventListener("click", () => openPortal(pendingUrl));
  $("done-monitor").addEventListener("click", () => beginFirstImport(session.activeInstancePath, session.activePortalUrl));
}
