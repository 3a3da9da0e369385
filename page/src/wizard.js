// Setup: the platform gate (the note shown where local setup cannot run) and the wizard.
import { _, format, formatNumber } from "./i18n.js";
import { call } from "./bridge.js";
import { showDone } from "./done.js";
import { errorText } from "./format.js";
import { showManual } from "./manual.js";
import { $, currentScreen, filled, setError, setText, show } from "./screens.js";
import { session } from "./session.js";
import { FOLDER_HINT, LINUX_FOLDER_HINT } from "./strings.js";

const FULL_FLOW = [0, 1, 2, 3, 4, 5, 6];
const LOCAL_FLOW = [0, 1, 2, 3];
const PASSWORD_CHARS = /^[A-Za-z0-9.\/:@%+=,~-]*$/;

let hostOs = "";
let hostOsQuery = null; // the one pending host_os question, so it is asked once
let wizardStep = 0;
let localOnly = false;

function askHostOs() {
  if (hostOsQuery === null) {
    hostOsQuery = call("host_os").then(
      (answer) => {
        hostOs = typeof answer === "string" && answer !== "" ? answer : "unknown";
      },
      () => {
        hostOs = "unknown";
      });
  }
  return hostOsQuery;
}

export async function beginWizard(proposedFolder) {
  session.previousScreen = currentScreen();
  if (!hostOs) await askHostOs();
  if (hostOs === "windows") {
    show("platform-note");
    return;
  }
  startWizard(proposedFolder);
}

function startWizard(proposedFolder) {
  const folder = $("instance-path");
  const archive = $("archive-root");
  if (proposedFolder) folder.value = proposedFolder;
  else if (!filled(folder)) folder.value = "~/Tessary";
  if (!filled(archive)) archive.value = "~/Archivo_Ordenado";
  setText($("instance-path-hint"), hostOs === "linux" ? _(LINUX_FOLDER_HINT) : _(FOLDER_HINT));
  setError("setup-error", "");
  wizardStep = 0;
  localOnly = false;
  updateWizard();
  show("wizard");
  folder.focus();
}

function currentFlow() {
  return localOnly ? LOCAL_FLOW : FULL_FLOW;
}

function refreshSuggested() {
  const host = $("server-host").value.trim();
  setText($("site-url-hint"), format(_("Leave this blank to use {address}."), { address: `http://${host || "your-home-server"}` }));
}

function refreshOptionalFields() {
  $("net-dns-fields").hidden = $("net-acme-mode").value !== "dns";
  $("net-wg-fields").hidden = !$("net-wg-enable").checked;
  $("admin-fields").hidden = !$("admin-login-enable").checked;
}

function updateWizard() {
  const flow = currentFlow();
  const step = flow[wizardStep];
  for (let i = 0; i < FULL_FLOW.length; i += 1) $(`wizard-step-${i}`).hidden = i !== step;
  $("wizard-bars").querySelectorAll("span").forEach((bar, i) => {
    bar.hidden = i >= flow.length;
    bar.classList.toggle("on", i <= wizardStep);
  });
  setText($("wizard-counter"), format(_("Step {step} of {steps}"), { step: formatNumber(wizardStep + 1), steps: formatNumber(flow.length) }));
  setText($("wizard-back"), wizardStep === 0 ? _("Cancel") : _("Back"));
  setText($("wizard-next"), wizardStep === flow.length - 1 ? _("Finish setup") : _("Continue"));
  $("server-host").required = !localOnly;
  $("server-user").required = !localOnly;
  refreshSuggested();
  refreshOptionalFields();
}

function focusFirstInput() {
  const step = $(`wizard-step-${currentFlow()[wizardStep]}`);
  const input = step.querySelector("input, select, textarea");
  if (input) input.focus();
}

function stopWizard(message, input) {
  setError("setup-error", message);
  input.focus();
}

async function wizardNext() {
  setError("setup-error", "");
  const step = currentFlow()[wizardStep];
  if (step === 0 && !filled($("instance-path"))) {
    stopWizard(_("Complete this field to continue."), $("instance-path"));
    return;
  }
  if (step === 1 && !filled($("archive-root"))) {
    stopWizard(_("Complete this field to continue."), $("archive-root"));
    return;
  }
  if (step === 2) {
    const missing = [$("server-host"), $("server-user")].find((input) => !filled(input));
    if (missing) {
      stopWizard(_("Complete these fields to continue -- or choose “Just this computer for now” below."), missing);
      return;
    }
    localOnly = false; // _("Continue") here is the choice of a home server
  }
  if (wizardStep < currentFlow().length - 1) {
    wizardStep += 1;
    updateWizard();
    focusFirstInput();
    return;
  }
  await finishSetup();
}

function chooseLocalOnly() {
  setError("setup-error", "");
  localOnly = true;
  wizardStep += 1;
  updateWizard();
  focusFirstInput();
}

function wizardBack() {
  setError("setup-error", "");
  if (wizardStep === 0) {
    show(session.previousScreen);
    return;
  }
  wizardStep -= 1;
  updateWizard();
}

function passwordProblem() {
  const password = $("admin-password").value;
  if (password === "") return ""; // the installation generates one
  if (password !== $("admin-password2").value) return _("The two passwords don't match.");
  if (password.length < 10) return _("The admin password must be at least 10 characters.");
  if (!PASSWORD_CHARS.test(password)) return _("The password can only use letters, numbers and ./:@%+=,~- here.");
  return "";
}

// The request carries all seventeen keys; the local flow sends every server-bound value as its
// default whatever the hidden inputs still hold, and the repeated password is never sent.
function setupRequest(recommendedApps) {
  const local = localOnly;
  const login = !local && $("admin-login-enable").checked;
  const mode = $("net-acme-mode").value;
  const wireguard = $("net-wg-enable").checked;
  return {
    instancePath: $("instance-path").value,
    serverHost: local ? "" : $("server-host").value,
    serverUser: local ? "" : $("server-user").value,
    siteUrl: local ? "" : $("site-url").value,
    archiveRoot: $("archive-root").value,
    recommendedApps,
    localOnly: local,
    adminUser: login ? $("admin-user").value : "",
    adminEmail: login ? $("admin-email").value : "",
    adminPassword: login ? $("admin-password").value : "",
    domain: local ? "" : $("net-domain").value.trim(),
    acmeMode: local ? "dns" : mode,
    dnsProvider: !local && mode === "dns" ? $("net-dns-provider").value.trim() : "",
    dnsEnv: !local && mode === "dns" ? $("net-dns-env").value : "",
    wgEnabled: local ? false : wireguard,
    wgPort: local ? "51820" : $("net-wg-port").value.trim() || "51820",
    wgEndpoint: !local && wireguard ? $("net-wg-endpoint").value.trim() : "",
  };
}

async function finishSetup() {
  const back = $("wizard-back");
  const next = $("wizard-next");
  back.disabled = true;
  next.disabled = true;
  next.textContent = _("Preparing Tessary...");
  try {
    const apps = [];
    if ($("app-whatsapp").checked) apps.push("whatsapp");
    if ($("app-takeout").checked) apps.push("takeout");
    const problem = !localOnly && $("admin-login-enable").checked ? passwordProblem() : "";
    if (problem) {
      setError("setup-error", problem);
      return;
    }
    const result = await call("complete_setup", { request: setupRequest(apps) });
    if (result === null || typeof result !== "object" || Array.isArray(result)) {
      throw new TypeError("unreadable setup result");
    }
    showDone(result, localOnly);
  } catch (reason) {
    setError("setup-error", errorText(reason, _("Could not finish setup.")));
  } finally {
    back.disabled = false;
    next.disabled = false;
    next.textContent = _("Finish setup");
  }
}

export function wireWizard() {
  $("platform-back").addEventListener("click", () => show(session.previousScreen));
  $("platform-manual").addEventListener("click", () => showManual());
  $("wizard-form").addEventListener("submit", (event) => {
    event.preventDefault();
    if (!$("wizard-next").disabled) wizardNext();
  });
  $("wizard-back").addEventListener("click", wizardBack);
  $("wizard-local").addEventListener("click", chooseLocalOnly);
  $("server-host").addEventListener("input", refreshSuggested);
  $("net-acme-mode").addEventListener("change", refreshOptionalFields);
  $("net-wg-enable").addEventListener("change", refreshOptionalFields);
  $("admin-login-enable").addEventListener("change", refreshOptionalFields);
}
