// Opening the portal and the demo, from whichever screen asks. A failure goes to the active
// screen's own error line.
import { _ } from "./i18n.js";
import { call } from "./bridge.js";
import { errorText, text } from "./format.js";
import { activeErrorLine, setError } from "./screens.js";
import { session } from "./session.js";

let localPortalQuery = null; // a pending start_local_portal, shared by quick repeated presses

// A local-only installation gets its loopback portal on first use; later uses reuse it.
async function ensurePortalUrl() {
  if (!session.activePortalUrl && session.activeLocalOnly && session.activeInstancePath) {
    if (localPortalQuery === null) {
      const forPath = session.activeInstancePath;
      localPortalQuery = call("start_local_portal", { instancePath: forPath })
        .then((url) => {
          if (session.activeInstancePath === forPath && !session.activePortalUrl) session.activePortalUrl = text(url);
        })
        .finally(() => {
          localPortalQuery = null;
        });
    }
    await localPortalQuery;
  }
  return session.activePortalUrl;
}

export async function openPortal(url) {
  try {
    const target = url || (await ensurePortalUrl());
    if (!target) return;
    await call("open_portal", { url: target });
  } catch (reason) {
    setError(activeErrorLine().id, errorText(reason, _("Could not open the portal.")));
  }
}

async function openPortalPath(relativePath) {
  try {
    const base = await ensurePortalUrl();
    if (!base) return;
    await call("open_portal", { url: new URL(relativePath, base).href });
  } catch (reason) {
    setError(activeErrorLine().id, errorText(reason, _("Could not open the portal.")));
  }
}

async function openDemo(button) {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = _("Preparing demo…");
  try {
    let url;
    try {
      url = await call("start_demo");
    } catch (reason) {
      setError(activeErrorLine().id, errorText(reason, _("Could not open the demo.")));
      return;
    }
    // Without an address of its own the demo must not fall back to the user's portal.
    if (typeof url !== "string" || url === "") {
      setError(activeErrorLine().id, _("Could not open the demo."));
      return;
    }
    await openPortal(url);
  } finally {
    button.disabled = false;
    button.textContent = label;
  }
}

// Buttons on any screen that open the demo, or a page of the portal, carry a data attribute.
export function wirePortal() {
  for (const button of document.querySelectorAll("[data-open-demo]")) {
    button.addEventListener("click", () => openDemo(button));
  }
  for (const button of document.querySelectorAll("[data-portal-path]")) {
    button.addEventListener("click", () => openPortalPath(button.dataset.portalPath));
  }
}
