// The import monitor's background part: the memory cards the background service sees, the
// folders it watches, starting at login and "Quit". The monitor asks for the cards and folders
// at its own pace while it shows. A host without these commands leaves both parts hidden, and
// the rest of the monitor works on as before.
import { call } from "./bridge.js";
import { _, N_, format, formatNumber, ngettext } from "./i18n.js";
import { count, errorText, leftOutLines, list, record, text } from "./format.js";
import { $, setText } from "./screens.js";
import { session } from "./session.js";

const CHOICES = [["ask", N_("Ask")], ["import", N_("Import new photos")], ["nothing", N_("Do nothing")]];
const SHOWN_FOR_MS = 4000; // how long a card's row stays marked after a drop pointed at it

let cards = null; // the cards of the last removable_cards answer, null before any
let cardsOf = ""; // the installation that answer counted new photos for
let cardsPoll = null; // the removable_cards question in flight; a tick asks no second one
let pollsStarted = 0; // removable_cards questions asked so far, to tell older answers apart
const cardRows = new Map(); // card id -> its row, updated in place between polls
let rowSerial = 0; // gives each row's name and choice their own element IDs

let folders = []; // the watched folders last drawn
let foldersPolling = false;
let folderSaves = 0; // save_watched_folders calls in flight
let folderEpoch = 0; // bumped by each save, so an answer asked for before it is not drawn

// ---- Memory cards ---------------------------------------------------------------------------

const cardKey = (id) => String(id);
const importRuns = (job) => job !== null && (job.state === "copying" || job.state === "stopping");
// A mount root written with or without its final slash names the same card.
const samePath = (a, b) => a.replace(/(.)\/+$/, "$1") === b.replace(/(.)\/+$/, "$1");

function readCards(answer) {
  return list(answer).map(record).filter((card) => (typeof card.id === "string" && card.id !== "") || typeof card.id === "number");
}

// The cards of the active installation: asks removable_cards unless a question is already
// out, and settles (never rejects) once the answer is drawn. A refusal (no background service,
// or a host without cards) hides the cards quietly.
export function refreshCards() {
  const instancePath = session.activeInstancePath;
  if (!instancePath) return Promise.resolve();
  if (cardsPoll !== null) return cardsPoll;
  pollsStarted += 1;
  const serial = pollsStarted;
  cardsPoll = (async () => {
    let answer;
    try {
      answer = readCards(await call("removable_cards", { instancePath }));
    } catch {
      answer = [];
    } finally {
      cardsPoll = null;
    }
    if (instancePath !== session.activeInstancePath) return;
    cards = answer;
    cardsOf = instancePath;
    drawCards(serial);
  })();
  return cardsPoll;
}

// The id of the card whose mount root is `path`: null when no card has it, undefined while the
// active installation's cards are not known yet.
export function cardWithPath(path) {
  if (cards === null || cardsOf !== session.activeInstancePath) return undefined;
  const card = cards.find((item) => typeof item.path === "string" && samePath(item.path, path));
  return card ? card.id : null;
}

// As cardWithPath, after asking the service (or waiting for the question already out).
export async function findCardWithPath(path) {
  await refreshCards();
  return cardWithPath(path) ?? null;
}

// Brings a card's row into view and marks it for a moment; false when there is no such row.
export function showCard(id) {
  const row = cardRows.get(cardKey(id));
  if (!row) return false;
  row.classList.add("is-shown");
  clearTimeout(row.shownTimer);
  row.shownTimer = setTimeout(() => row.classList.remove("is-shown"), SHOWN_FOR_MS);
  row.scrollIntoView({ block: "nearest" });
  row.focus({ preventScroll: true });
  return true;
}

function element(tag, className, content = "") {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content) node.textContent = content;
  return node;
}

function button(label, className, onClick) {
  const node = element("button", className, label);
  node.type = "button";
  node.addEventListener("click", onClick);
  return node;
}

function makeCardRow() {
  rowSerial += 1;
  const row = element("li", "removable");
  row.tabIndex = -1; // a drop of the card's folder moves the focus here
  // What the user asked of this card and the host has not answered yet, and until which poll
  // an answer from before that request is not drawn over it.
  row.pending = { importing: false, stopping: false, removing: false, choosing: false };
  row.holdUntil = { import: 0, stop: 0, choice: 0 };

  const name = element("span", "removable-name");
  name.id = `removable-name-${rowSerial}`;
  const counts = element("span", "removable-count");
  const head = element("div", "removable-head");
  head.append(name, counts);

  const bar = element("div", "removable-bar");
  bar.setAttribute("role", "progressbar");
  bar.setAttribute("aria-valuemin", "0");
  bar.append(element("span"));
  const line = element("p", "removable-line");
  const stop = button(_("Stop adding"), "btn secondary", () => stopImport(row));
  const progress = element("div", "removable-progress");
  progress.append(bar, line, stop);

  const message = element("p", "removable-message");
  const notCopied = element("p", "removable-not-copied");

  const start = button(_("Import"), "btn", () => importCard(row));
  const remove = button(_("Safe to remove"), "btn secondary", () => removeCard(row));
  const choice = element("select", "removable-choice");
  choice.id = `removable-choice-${rowSerial}`;
  choice.setAttribute("aria-describedby", name.id);
  for (const [value, label] of CHOICES) {
    const option = element("option", "", _(label));
    option.value = value;
    choice.append(option);
  }
  choice.addEventListener("change", () => saveChoice(row));
  const choiceLabel = element("label", "removable-choice-label", _("When this card is inserted:"));
  choiceLabel.htmlFor = choice.id;
  const choiceBox = element("div", "removable-when");
  choiceBox.append(choiceLabel, choice);
  const buttons = element("div", "removable-buttons");
  buttons.append(start, remove);
  const actions = element("div", "removable-actions");
  actions.append(buttons, choiceBox);

  const problem = element("p", "removable-problem");
  problem.setAttribute("role", "alert");

  row.append(head, progress, message, notCopied, actions, problem);
  row.parts = { name, counts, progress, bar, line, stop, message, notCopied, start, remove, choice, problem };
  return row;
}

// `serial`: the removable_cards question the card comes from; what the user changed after
// that question was asked is not undone by its answer.
function drawCard(row, card, serial) {
  row.card = card;
  const { name, counts, progress, bar, line, stop, message, notCopied, start, remove, choice } = row.parts;
  const cardName = text(card.name) || _("Unnamed card");
  setText(name, cardName);
  const fresh = count(card.new);
  setText(counts, format(ngettext("{N} new of {M}", "{N} new of {M}", fresh), { N: formatNumber(fresh), M: formatNumber(count(card.total)) }));
  const job = card.import !== null && typeof card.import === "object" && !Array.isArray(card.import) ? card.import : null;
  const running = importRuns(job);
  start.disabled = fresh === 0 || running || row.pending.importing || serial < row.holdUntil.import;
  start.setAttribute("aria-label", format(_("Import from {name}"), { name: cardName }));
  remove.disabled = row.pending.removing;
  remove.setAttribute("aria-label", format(_("Safe to remove {name}"), { name: cardName }));
  stop.setAttribute("aria-label", format(_("Stop adding from {name}"), { name: cardName }));

  progress.hidden = !running;
  if (running) {
    const total = count(job.files_total);
    const done = Math.min(count(job.files_done), total);
    let shown = format(ngettext("{done} of {total} file copied", "{done} of {total} files copied", total),
      { done: formatNumber(done), total: formatNumber(total) });
    if (job.state === "stopping") shown = format(_("{progress} · Stopping…"), { progress: shown });
    setText(line, shown);
    bar.setAttribute("aria-label", format(_("Importing from {name}"), { name: cardName }));
    bar.setAttribute("aria-valuemax", String(total));
    bar.setAttribute("aria-valuenow", String(done));
    bar.setAttribute("aria-valuetext", shown);
    const width = `${total > 0 ? (done * 100) / total : 0}%`;
    if (bar.firstElementChild.style.width !== width) bar.firstElementChild.style.width = width;
    stop.disabled = job.state === "stopping" || row.pending.stopping || serial < row.holdUntil.stop;
  }

  const said = job ? text(job.message) : "";
  setText(message, said);
  message.hidden = said === "";
  const missed = job ? list(job.not_copied).filter((path) => typeof path === "string") : [];
  setText(notCopied, missed.length === 0 ? ""
    : `${format(ngettext("{n} file was not copied:", "{n} files were not copied:", missed.length), { n: formatNumber(missed.length) })}\n${leftOutLines(missed)}`);
  notCopied.hidden = missed.length === 0;

  if (!row.pending.choosing && serial >= row.holdUntil.choice) {
    const when = CHOICES.some(([value]) => value === card.when_inserted) ? card.when_inserted : "ask";
    if (choice.value !== when) choice.value = when;
    row.shownChoice = when;
  }
}

function drawCards(serial) {
  const target = $("removable-list");
  const latest = new Map(); // the same card twice in one answer is drawn once
  for (const card of cards) if (!latest.has(cardKey(card.id))) latest.set(cardKey(card.id), card);
  for (const [key, row] of cardRows) {
    if (latest.has(key)) continue;
    clearTimeout(row.shownTimer);
    row.remove();
    cardRows.delete(key);
  }
  let index = 0;
  for (const [key, card] of latest) {
    let row = cardRows.get(key);
    if (!row) {
      row = makeCardRow();
      cardRows.set(key, row);
    }
    drawCard(row, card, serial);
    // Moved only when out of place, so a control in focus keeps the focus.
    if (target.children[index] !== row) target.insertBefore(row, target.children[index] || null);
    index += 1;
  }
  $("monitor-cards").hidden = cardRows.size === 0;
}

function sayOnRow(row, message, isInfo = false) {
  setText(row.parts.problem, message);
  row.parts.problem.classList.toggle("is-info", isInfo);
}

// Redraws a row from its last card, for a change of the user's own requests.
const redraw = (row) => drawCard(row, row.card, pollsStarted);

// Runs one request of the user on a card's row. While it is out, `flag` holds the row's
// control; after a success the control stays held until a poll asked afterwards answers,
// so an answer from before the request does not undo what the user sees.
async function cardRequest(row, flag, hold, command, args, fallback) {
  sayOnRow(row, "");
  row.pending[flag] = true;
  redraw(row);
  let ok = true;
  try {
    await call(command, args);
    if (hold) row.holdUntil[hold] = pollsStarted + 1;
  } catch (reason) {
    ok = false;
    sayOnRow(row, errorText(reason, fallback));
  } finally {
    row.pending[flag] = false;
  }
  if (row.isConnected) redraw(row);
  if (ok) refreshCards();
  return ok;
}

function importCard(row) {
  const { id } = row.card;
  return cardRequest(row, "importing", "import", "import_card", { id, instancePath: session.activeInstancePath },
    _("Could not start importing from this card."));
}

function stopImport(row) {
  return cardRequest(row, "stopping", "stop", "stop_card_import", { id: row.card.id }, _("Could not stop this import."));
}

async function removeCard(row) {
  const cardName = text(row.card.name) || _("This card");
  if (await cardRequest(row, "removing", null, "remove_card", { id: row.card.id }, _("Could not make this card safe to remove."))) {
    sayOnRow(row, format(_("{name} is safe to remove now."), { name: cardName }), true);
  }
}

async function saveChoice(row) {
  const { choice } = row.parts;
  const wanted = choice.value;
  const saved = await cardRequest(row, "choosing", "choice", "set_card_choice",
    { id: row.card.id, choice: wanted, instancePath: session.activeInstancePath }, _("Could not save this choice."));
  if (saved) {
    row.shownChoice = wanted;
  } else if (choice.value === wanted) {
    choice.value = row.shownChoice || "ask";
  }
}

// ---- Watched folders, start at login and Quit -----------------------------------------------

function sayInBackground(message, isInfo = false) {
  const line = $("background-error");
  setText(line, message);
  line.classList.toggle("is-info", isInfo);
}

function readFolders(answer) {
  return list(answer).map(record).filter((folder) => typeof folder.path === "string" && folder.path !== "")
    .map((folder) => ({ path: folder.path, missing: folder.missing === true }));
}

function drawFolders(next) {
  const same = next.length === folders.length &&
    next.every((folder, i) => folder.path === folders[i].path && folder.missing === folders[i].missing);
  folders = next;
  $("watched-empty").hidden = folders.length > 0;
  if (same && $("watched-list").children.length === folders.length) return;
  const hadFocus = $("watched-list").contains(document.activeElement);
  $("watched-list").replaceChildren(...folders.map((folder) => {
    const row = element("li", folder.missing ? "watched is-missing" : "watched");
    const where = element("span", "watched-path", folder.path);
    row.append(where);
    if (folder.missing) row.append(element("span", "watched-missing", _("Missing")));
    const remove = button(_("Stop watching"), "btn secondary", () => stopWatching(folder.path));
    remove.setAttribute("aria-label", format(_("Stop watching {path}"), { path: folder.path }));
    row.append(remove);
    return row;
  }));
  // The row whose button had the focus may be gone: the focus goes on to adding a folder.
  if (hadFocus && !$("watched-list").contains(document.activeElement)) $("watched-add").focus();
}

// The watched folders, unless a question is out or a save is under way (whose answer is
// newer). The part shows only while the host answers with a list.
export async function refreshWatchedFolders() {
  if (foldersPolling) return;
  foldersPolling = true;
  const epoch = folderEpoch;
  let answer = null;
  try {
    answer = await call("watched_folders", {});
  } catch {
    // No background service here: the part stays hidden.
  } finally {
    foldersPolling = false;
  }
  if (epoch !== folderEpoch || folderSaves > 0) return;
  const known = Array.isArray(answer);
  $("monitor-background").hidden = !known;
  if (known) drawFolders(readFolders(answer));
}

async function saveFolders(paths, fallback) {
  folderSaves += 1;
  folderEpoch += 1;
  try {
    drawFolders(readFolders(await call("save_watched_folders", { paths, instancePath: session.activeInstancePath })));
    return true;
  } catch (reason) {
    sayInBackground(errorText(reason, fallback));
    return false;
  } finally {
    folderSaves -= 1;
  }
}

async function addFolder() {
  const add = $("watched-add");
  sayInBackground("");
  add.disabled = true;
  try {
    let chosen;
    try {
      chosen = await call("choose_folder", {});
    } catch (reason) {
      sayInBackground(errorText(reason, _("Could not open the folder chooser.")));
      return;
    }
    if (typeof chosen !== "string" || chosen === "") return; // the user cancelled
    if (folders.some((folder) => samePath(folder.path, chosen))) {
      sayInBackground(format(_("{path} is already watched."), { path: chosen }), true);
      return;
    }
    await saveFolders([...folders.map((folder) => folder.path), chosen], _("Could not add this folder."));
  } finally {
    add.disabled = false;
  }
}

function stopWatching(path) {
  sayInBackground("");
  return saveFolders(folders.map((folder) => folder.path).filter((other) => other !== path), _("Could not stop watching this folder."));
}

// Asked once each time the monitor opens; the choice shows only where the host can make it.
export async function loadStartAtLogin() {
  let enabled = null;
  try {
    enabled = await call("start_at_login", {});
  } catch {
    // A host that cannot start at login offers no such choice.
  }
  $("start-at-login-row").hidden = typeof enabled !== "boolean";
  if (typeof enabled === "boolean") $("start-at-login").checked = enabled;
}

async function changeStartAtLogin() {
  const box = $("start-at-login");
  const enabled = box.checked;
  sayInBackground("");
  box.disabled = true;
  try {
    await call("set_start_at_login", { enabled });
  } catch (reason) {
    box.checked = !enabled;
    sayInBackground(errorText(reason, _("Could not change whether Tessary Desktop starts when you log in.")));
  } finally {
    box.disabled = false;
  }
}

async function quitApplication() {
  const quit = $("quit-app");
  sayInBackground("");
  quit.disabled = true;
  try {
    await call("quit", {});
  } catch (reason) {
    quit.disabled = false;
    sayInBackground(errorText(reason, _("Could not quit Tessary Desktop.")));
  }
}

export function wireBackground() {
  $("watched-add").addEventListener("click", addFolder);
  $("start-at-login").addEventListener("change", changeStartAtLogin);
  $("quit-app").addEventListener("click", quitApplication);
}
