// The certificate screen: an https portal whose certificate this computer does not trust yet.
import { _, format } from "./i18n.js";
import { call } from "./bridge.js";
import { errorText, list, localDate, text } from "./format.js";
import { $, setError, setText, show } from "./screens.js";
import { reconfigure, retryStart } from "./start.js";

let certificateUrl = ""; // the address whose certificate the certificate screen shows
let certificateSha256 = "";

// An https portal that did not answer the probe may be up with a certificate this computer
// does not trust yet: then the certificate screen asks the user. True when it is shown.
export async function showCertificateIfUntrusted(url) {
  if (!/^https:/i.test(url)) return false;
  let presented;
  try {
    presented = await call("portal_certificate", { url });
  } catch {
    return false;
  }
  if (presented === null || typeof presented !== "object" || Array.isArray(presented)) return false;
  showCertificate(url, presented);
  return true;
}

function showCertificate(url, presented) {
  certificateUrl = url;
  certificateSha256 = text(presented.sha256);
  setText($("certificate-title"), presented.changed === true
    ? _("Your portal's certificate has changed") : _("Check your portal's certificate"));
  setText($("certificate-text"),
    format(_("{host} presented a certificate this computer does not trust yet."), { host: text(presented.host) }));
  const problems = $("certificate-problems");
  problems.replaceChildren(...list(presented.problems).map((problem) => {
    const item = document.createElement("li");
    item.textContent = text(problem);
    return item;
  }));
  problems.hidden = problems.childElementCount === 0;
  // Said once, when the decisions the user made earlier were found unreadable.
  const notice = $("certificate-notice");
  setText(notice, text(presented.notice));
  notice.hidden = notice.textContent === "";
  setText($("certificate-address"), url);
  setText($("certificate-subject"), text(presented.subject));
  setText($("certificate-issuer"), text(presented.issuer));
  setText($("certificate-valid-from"), localDate(presented.validFrom));
  setText($("certificate-valid-until"), localDate(presented.validUntil));
  setText($("certificate-sha256"), certificateSha256);
  setError("certificate-error", "");
  show("certificate");
}

async function trustCertificate() {
  const button = $("certificate-trust");
  setError("certificate-error", "");
  button.disabled = true;
  try {
    await call("trust_portal_certificate", { url: certificateUrl, sha256: certificateSha256 });
  } catch (reason) {
    setError("certificate-error", errorText(reason, _("Could not trust this certificate.")));
    return;
  } finally {
    button.disabled = false;
  }
  retryStart();
}

export function wireCertificate() {
  $("certificate-trust").addEventListener("click", trustCertificate);
  $("certificate-reconfigure").addEventListener("click", reconfigure);
}
