// The import monitor: the Sink's queue polled while the screen shows, files dropped or opened
// with Tessary staged into the Sink, and the files that wait for an installation to be chosen.
import { _, format, formatNumber, ngettext } from "./i18n.js";
import { call } from "./bridge.js";
import {
  count, errorText, formatEta, formatSize, isSet, jobDetail, jobLabel, leftOutLines, list, phaseRank, record,
  summaryLine, text,
} from "./format.js";
import { cardWithPath, findCardWithPath, loadStartAtLogin, refreshCards, refreshWatchedFolders, showCard } from "./background.js";
import { openPortal } from "./portal.js";
import { $, currentScreen, onSetError, onShow, setError, setText, show } from "./screens.js";
import { session } from "./session.js";
import { DROP_IDLE_DETAIL, DROP_IDLE_TITLE } from "./strings.js";

let sinkTimer = null;
let sinkStartRequested = false;
let monitorReturnScreen = "connected"; // where the import monitor's "Back" leads
let sinkMessageFromUser = false; // sink-error holds the answer to the user's own action
let finishedBatches = null; // batch keys seen finished; null until the monitor's first poll
let waitingFiles = []; // files handed over before any installation was active
let windowHidden = false; // the host says the window is minimised or hidden
const sinkPolls = new Set(); // installations whose sink_status is unanswered; a tick asks no more
let stagingsInFlight = 0; // stage_sink_files calls not yet answered
let stagingTimer = null; // the staging_progress poll while files are copied
let lastStaging = {}; // the last staging_progress answer drawn
let skippedPaths = []; // the last staging's files whose content was already added
let processCalls = 0; // process_sink calls in flight; _("Process now") stays busy until all settle
let enteringPaths = 0; // paths handed to stagings that have not answered yet
let enteringShown = false; // the drop zone's title counts the files entering the pipeline

// On the import monitor a message answering the user's own action stays until their next
// action or until the worker's state replaces it (setSinkStateMessage).
function setSinkStateMessage(message) {
  sinkMessageFromUser = false;
  $("sink-error").classList.remove("is-info");
  setText($("sink-error"), message);
}

// A line in sink-error that reports progress rather than a failure: it does not take the
// error colour, which stays for what went wrong. Any later message clears the mark.
function markSinkMessageInfo() {
  $("sink-error").classList.add("is-info");
}

export async function beginFirstImport(path, url) {
  if (path !== session.activeInstancePath) showSkipped({});
  session.activeInstancePath = path;
  session.activePortalUrl = url;
  sinkStartRequested = false;
  finishedBatches = null;
  const from = currentScreen();
  if (from !== "first-import") monitorReturnScreen = from;
  setError("sink-error", "");
  show("first-import");
  loadStartAtLogin();
  if (waitingFiles.length > 0) {
    const files = waitingFiles;
    waitingFiles = [];
    showWaitingFiles();
    receiveFiles(files);
  }
  await pollMonitor();
  if (currentScreen() === "first-import") {
    if (sinkTimer !== null) clearInterval(sinkTimer);
    sinkTimer = setInterval(pollMonitor, sinkPollInterval());
  }
}

// One tick of the monitor: the cards, the watched folders and the Sink's queue, each asked
// again only once its last answer came. The queue is asked last.
function pollMonitor() {
  refreshCards();
  refreshWatchedFolders();
  return refreshSink();
}

// Once a second while the window shows; every 10 s while it is minimised or hidden, which
// still lets background notifications come but costs next to nothing.
function sinkPollInterval() {
  return document.hidden || windowHidden ? 10000 : 1000;
}

function onVisibilityChange() {
  if (sinkTimer === null) return;
  clearInterval(sinkTimer);
  sinkTimer = setInterval(pollMonitor, sinkPollInterval());
  if (!document.hidden && !windowHidden) pollMonitor();
}

// Leaving the monitor: the poll timer stops (as on showing any other screen) and the screen the
// user came from returns.
function leaveMonitor() {
  setError("sink-error", "");
  show(monitorReturnScreen);
}

// One question at a time per installation: a tick while the last one is unanswered is
// skipped, so a slow worker is never handed a backlog of status runs.
async function refreshSink() {
  const instancePath = session.activeInstancePath;
  if (!instancePath || sinkPolls.has(instancePath)) return;
  sinkPolls.add(instancePath);
  let snapshot;
  try {
    snapshot = record(await call("sink_status", { instancePath }));
  } catch (reason) {
    // An answer that arrives after the user left the monitor (or its installation) changes nothing.
    if (currentScreen() !== "first-import" || instancePath !== session.activeInstancePath) return;
    setSinkStateMessage(errorText(reason, _("Could not read the import queue.")));
    return;
  } finally {
    sinkPolls.delete(instancePath);
  }
  if (currentScreen() !== "first-import" || instancePath !== session.activeInstancePath) return;
  renderSink(snapshot);
  noticeFinishedBatches(list(snapshot.jobs).map(record));
  const workerError = snapshot.worker_error;
  if (typeof workerError === "string" && workerError !== "") {
    setSinkStateMessage(format(_("The import worker stopped: {error} Try Process now."), { error: workerError }));
  } else if (!sinkMessageFromUser) {
    setSinkStateMessage("");
  }
  const summary = record(snapshot.summary);
  if (!isSet(summary.queued) && !isSet(summary.running)) sinkStartRequested = false;
  if (isSet(summary.queued) && snapshot.worker_running !== true && !sinkStartRequested) {
    startSinkProcessing(false);
  }
}

// A batch that becomes "Ready in archive" or "Needs attention" while the window is in the
// background is announced once by a desktop notification. Batches already finished at the
// monitor's first poll are only remembered.
function noticeFinishedBatches(jobs) {
  const finished = new Map();
  for (const job of jobs) {
    if (job.phase !== "complete" && job.phase !== "failed") continue;
    const id = typeof job.id === "string" || typeof job.id === "number" ? `id ${job.id}` : `name ${text(job.name)}`;
    finished.set(`${id} ${job.phase}`, job);
  }
  const before = finishedBatches;
  finishedBatches = new Set(finished.keys());
  if (before === null || document.hasFocus()) return;
  for (const [key, job] of finished) {
    if (before.has(key)) continue;
    const name = text(job.name) || _("Your import");
    const title = format(job.phase === "complete" ? _("{name} is ready in your archive") : _("{name} needs attention"), { name });
    call("notify", { title, body: jobDetail(job) }).catch(() => {
      // Without notifications the monitor itself still shows the batch.
    });
  }
}

// `fromUser`: started by _("Process now") or a staging rather than by a poll, so its message
// stays. `keepMessage`: the line already holds the staging's problems, which a success keeps.
async function startSinkProcessing(fromUser, keepMessage = false) {
  if (sinkStartRequested) return;
  sinkStartRequested = true;
  const button = $("sink-process");
  processCalls += 1;
  button.disabled = true;
  setText(button, _("Processing…"));
  const say = fromUser ? (message) => setError("sink-error", message) : setSinkStateMessage;
  const before = keepMessage ? `${$("sink-error").textContent}\n` : "";
  try {
    await call("process_sink", { instancePath: session.activeInstancePath });
    // A start by a poll does not cover the answer to the user's own last action.
    if (!keepMessage && (fromUser || !sinkMessageFromUser)) {
      say(_("Import worker started. Watching progress…"));
      markSinkMessageInfo();
    }
  } catch (reason) {
    sinkStartRequested = false;
    say(before + errorText(reason, _("Could not start the import.")));
  } finally {
    processCalls -= 1;
    if (processCalls === 0) {
      button.disabled = false;
      setText(button, _("Process now"));
    }
  }
}

async function processNow() {
  sinkStartRequested = false;
  await startSinkProcessing(true);
  await refreshSink();
}

async function openSink() {
  setError("sink-error", "");
  try {
    await call("open_sink", { instancePath: session.activeInstancePath });
  } catch (reason) {
    setError("sink-error", errorText(reason, _("Could not open the Sink.")));
  }
}

function makeJobRow() {
  const row = document.createElement("li");
  row.className = "job";
  const head = document.createElement("div");
  head.className = "job-head";
  const name = document.createElement("span");
  name.className = "job-name";
  const phase = document.createElement("span");
  phase.className = "job-phase";
  head.append(name, phase);
  const detail = document.createElement("div");
  detail.className = "job-detail";
  const bar = document.createElement("div");
  bar.className = "job-bar";
  bar.setAttribute("role", "progressbar");
  bar.setAttribute("aria-valuemin", "0");
  bar.setAttribute("aria-valuemax", "100");
  bar.append(document.createElement("span"));
  row.append(head, detail, bar);
  return row;
}

// Rows are updated in place, so a running batch's bar animates between polls and a poll
// every second does not rebuild the queue.
function drawJob(row, job) {
  const [head, detail, bar] = row.children;
  const name = text(job.name);
  setText(head.children[0], name);
  setText(head.children[1], jobLabel(job.phase));
  setText(detail, jobDetail(job));
  row.classList.toggle("failed", job.status === "failed");
  const running = job.status === "running";
  bar.hidden = !running;
  if (running) {
    const total = count(job.total_files);
    const percent = total > 0 ? Math.min(100, Math.max(0, count(job.processed_files) * 100 / total)) : 8;
    const width = `${percent}%`;
    if (bar.firstChild.style.width !== width) bar.firstChild.style.width = width;
    bar.setAttribute("aria-label", format(_("{name} progress"), { name: name || _("Batch") }));
    if (total > 0) bar.setAttribute("aria-valuenow", String(Math.round(percent)));
    else bar.removeAttribute("aria-valuenow");
  }
}

function updatePipeline(jobs) {
  const active = jobs.find((job) => job.status === "running") || jobs.find((job) => job.status === "queued");
  const allComplete = jobs.length > 0 && jobs.every((job) => job.status === "complete");
  const rank = allComplete ? 3 : active ? phaseRank(active.phase) : -1;
  $("sink-pipeline").querySelectorAll("li").forEach((step, i) => {
    step.classList.toggle("done", allComplete || i < rank);
    const current = !allComplete && i === rank;
    step.classList.toggle("active", current);
    if (current) step.setAttribute("aria-current", "step");
    else step.removeAttribute("aria-current");
  });
}

function renderSink(snapshot) {
  const snap = record(snapshot);
  setText($("sink-path"), text(snap.sink_path));
  setText($("sink-summary"), summaryLine(record(snap.summary)));
  const jobs = list(snap.jobs).map(record);
  updatePipeline(jobs);
  const queue = $("sink-queue");
  while (queue.children.length > jobs.length) queue.lastElementChild.remove();
  while (queue.children.length < jobs.length) queue.append(makeJobRow());
  jobs.forEach((job, i) => drawJob(queue.children[i], job));
}

function setDropTexts(title, detail) {
  enteringShown = false;
  setText($("sink-drop-title"), title);
  setText($("sink-drop-detail"), detail);
}

// How many files the running stagings found, once the host has counted them; null before,
// and for the last run's final counts, which a new staging's first poll may still carry.
function filesFound(progress) {
  const files = count(progress.files_total);
  if (progress.state === "copying" || progress.state === "stopping") return files;
  return progress.state === "preparing" && files > 0 ? files : null;
}

// "{n} files entering the pipeline…": the dropped paths until the staging has looked inside
// them (a dropped folder is one path but many files), then the files it found.
function drawEnteringTitle() {
  const n = filesFound(lastStaging) ?? enteringPaths;
  setText($("sink-drop-title"), format(ngettext("{n} file entering the pipeline…", "{n} files entering the pipeline…", n), { n: formatNumber(n) }));
}

// The staging's progress under the drop zone: a bar by bytes, files and sizes, the time left
// once the native side can estimate it, and "Stop adding". Before the files are counted the
// bar has no value (indeterminate).
function drawStaging(progress) {
  lastStaging = record(progress);
  if (enteringShown) drawEnteringTitle();
  const box = $("sink-staging");
  box.hidden = stagingsInFlight === 0;
  $("sink-drop").classList.toggle("joined", !box.hidden);
  const bar = $("sink-staging-bar");
  const total = count(lastStaging.bytes_total);
  const counted = lastStaging.state === "copying" || lastStaging.state === "stopping" || total > 0;
  if (!counted) {
    bar.removeAttribute("aria-valuemax");
    bar.removeAttribute("aria-valuenow");
    bar.removeAttribute("aria-valuetext");
    bar.firstElementChild.style.width = "0%";
    setText($("sink-staging-line"), "");
    return;
  }
  const done = Math.min(count(lastStaging.bytes_done), total);
  const files = count(lastStaging.files_total);
  let line = `${format(ngettext("{done} of {total} file", "{done} of {total} files", files), {
    done: formatNumber(count(lastStaging.files_done)),
    total: formatNumber(files),
  })} · ${format(_("{done} of {total}"), { done: formatSize(done), total: formatSize(total) })}`;
  if (typeof lastStaging.seconds_left === "number") line += ` · ${formatEta(lastStaging.seconds_left)}`;
  bar.setAttribute("aria-valuemax", String(total));
  bar.setAttribute("aria-valuenow", String(done));
  bar.setAttribute("aria-valuetext", line);
  bar.firstElementChild.style.width = `${total > 0 ? (done * 100) / total : 0}%`;
  setText($("sink-staging-line"), line);
}

async function pollStaging() {
  let progress;
  try {
    progress = await call("staging_progress");
  } catch {
    return; // the next poll tries again; the staging's own answer still comes
  }
  if (stagingsInFlight > 0) drawStaging(progress);
}

function stagingStarted() {
  stagingsInFlight += 1;
  if (stagingsInFlight > 1) return;
  $("sink-stop").disabled = false;
  drawStaging({});
  // Twice a second, so the bar moves at least once a second.
  stagingTimer = setInterval(pollStaging, 500);
}

function stagingEnded() {
  stagingsInFlight -= 1;
  if (stagingsInFlight > 0) return;
  clearInterval(stagingTimer);
  stagingTimer = null;
  $("sink-staging").hidden = true;
  $("sink-drop").classList.remove("joined");
}

async function stopAdding() {
  $("sink-stop").disabled = true;
  try {
    await call("stop_staging");
  } catch (reason) {
    $("sink-stop").disabled = false;
    setError("sink-error", errorText(reason, _("Could not stop adding files.")));
  }
}

// The title after a stopped staging, from the run's own counts where the host has them.
async function stoppedTitle(added) {
  let progress = lastStaging;
  try {
    progress = record(await call("staging_progress"));
  } catch {
    // The last counts drawn serve.
  }
  const n = Math.max(count(progress.files_added), added);
  const m = Math.max(count(progress.files_total), n);
  return format(ngettext("Stopped. {added} of {total} file was added.", "Stopped. {added} of {total} files were added.", m),
    { added: formatNumber(n), total: formatNumber(m) });
}

// The files a staging left out because their content was already added: one line and the
// button that stages exactly those files once more, without the check.
function showSkipped(answer) {
  skippedPaths = list(answer.skipped).map((item) => record(item).path).filter((path) => typeof path === "string");
  const n = skippedPaths.length;
  setText($("sink-skipped-text"), format(ngettext("{n} file was already added before.", "{n} files were already added before.", n), { n: formatNumber(n) }));
  $("sink-skipped").hidden = n === 0;
}

function addSkippedAnyway() {
  const paths = skippedPaths;
  showSkipped({});
  stageDroppedFiles(paths, true);
}

// `addAnyway`: stage the files even when their content was already added.
async function stageDroppedFiles(paths, addAnyway = false) {
  if (!session.activeInstancePath || paths.length === 0) return;
  showSkipped({});
  const zone = $("sink-drop");
  enteringPaths += paths.length;
  zone.classList.add("busy");
  setText($("sink-drop-detail"), _("Copying locally. Nothing is being uploaded."));
  enteringShown = true;
  setError("sink-error", "");
  stagingStarted();
  drawEnteringTitle();
  let answer;
  try {
    const args = addAnyway ? { instancePath: session.activeInstancePath, paths, addAnyway } : { instancePath: session.activeInstancePath, paths };
    answer = record(await call("stage_sink_files", args));
  } catch (reason) {
    enteringPaths -= paths.length;
    stagingEnded();
    setError("sink-error", errorText(reason, _("Could not add these files.")));
    zone.classList.remove("busy", "dragging");
    setTimeout(() => setDropTexts(_(DROP_IDLE_TITLE), _(DROP_IDLE_DETAIL)), 2600);
    return;
  }
  enteringPaths -= paths.length;
  stagingEnded();
  try {
    renderSink(answer);
    showSkipped(answer);
    const received = list(answer.staged_files).length;
    const problems = list(answer.stage_errors).filter((item) => typeof item === "string");
    const detail = received > 0 ? _("Watching them move through classification and indexing…") : _(DROP_IDLE_DETAIL);
    const addedBefore = skippedPaths.length;
    if (answer.stage_stopped === true) {
      setDropTexts(await stoppedTitle(received), detail);
    } else if (received === 0 && addedBefore > 0 && problems.length === 0) {
      setDropTexts(format(ngettext("Nothing new: the file was added before.", "Nothing new: all {n} files were added before.",
        addedBefore), { n: formatNumber(addedBefore) }), detail);
    } else {
      setDropTexts(format(ngettext("{n} file received", "{n} files received", received), { n: formatNumber(received) }), detail);
    }
    const lines = [problems.length > 0 ? leftOutLines(problems) : null, answer.import_history_error]
      .filter((item) => typeof item === "string");
    if (lines.length > 0) setError("sink-error", lines.join("\n"));
    sinkStartRequested = false;
    await startSinkProcessing(true, lines.length > 0);
  } finally {
    zone.classList.remove("busy", "dragging");
    setTimeout(() => setDropTexts(_(DROP_IDLE_TITLE), _(DROP_IDLE_DETAIL)), 2600);
  }
}

function showWaitingFiles() {
  const notice = $("waiting-files");
  const n = waitingFiles.length;
  notice.hidden = n === 0;
  setText(notice, n === 0 ? "" : format(ngettext("{n} file is waiting to be imported. Choose your installation first.",
    "{n} files are waiting to be imported. Choose your installation first.", n), { n: formatNumber(n) }));
}

// A card's row on the monitor, which opens first when another screen shows.
function revealCard(id) {
  if (currentScreen() !== "first-import") beginFirstImport(session.activeInstancePath, session.activePortalUrl);
  showCard(id);
}

// Files for the active installation. A card's whole folder (dropped, or the card opened with
// Tessary) shows the card's row instead: the card's own import copies only the photos that
// are new, where staging its folder would copy all of them again.
function receiveFiles(paths) {
  if (paths.length !== 1) {
    stageDroppedFiles(paths);
    return;
  }
  const known = currentScreen() === "first-import" ? cardWithPath(paths[0]) : undefined;
  if (known === null) {
    stageDroppedFiles(paths);
  } else if (known !== undefined) {
    showCard(known);
  } else {
    const instancePath = session.activeInstancePath;
    findCardWithPath(paths[0]).then((id) => {
      if (instancePath !== session.activeInstancePath) return;
      if (id === null) stageDroppedFiles(paths);
      else revealCard(id);
    });
  }
}

// Dropped files, and files opened with Tessary (which the host hands over as a drop), are
// received at once while an installation is active; before that they wait for one.
export function onDragDrop(event) {
  const details = record(event);
  $("sink-drop").classList.toggle("dragging", details.type === "enter" || details.type === "over");
  if (details.type !== "drop") return;
  const paths = list(details.paths).filter((path) => typeof path === "string");
  if (session.activeInstancePath) {
    receiveFiles(paths);
  } else if (paths.length > 0) {
    for (const path of paths) if (!waitingFiles.includes(path)) waitingFiles.push(path);
    showWaitingFiles();
  }
}

export function hasWaitingFiles() {
  return waitingFiles.length > 0;
}

// The host's word on whether the window is minimised or hidden.
export function setWindowHidden(hidden) {
  windowHidden = hidden;
  onVisibilityChange();
}

export function wireMonitor() {
  // Any other screen stops the poll timer.
  onShow((id) => {
    if (id !== "first-import" && sinkTimer !== null) {
      clearInterval(sinkTimer);
      sinkTimer = null;
    }
  });
  onSetError("sink-error", (message) => {
    sinkMessageFromUser = message !== "";
    $("sink-error").classList.remove("is-info");
  });
  $("sink-open").addEventListener("click", openSink);
  $("sink-process").addEventListener("click", processNow);
  $("sink-portal").addEventListener("click", () => openPortal());
  $("sink-back").addEventListener("click", leaveMonitor);
  $("sink-stop").addEventListener("click", stopAdding);
  document.addEventListener("visibilitychange", onVisibilityChange);
  $("sink-add-anyway").addEventListener("click", addSkippedAnyway);
  // Every press on the monitor is the user's next action: it ends the last action's message.
  $("first-import").addEventListener("click", (event) => {
    if (event.target instanceof Element && event.target.closest("button, #sink-drop")) setError("sink-error", "");
  }, true);
  const zone = $("sink-drop");
  zone.addEventListener("click", openSink);
  zone.addEventListener("keydown", (event) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      if (!event.repeat) openSink();
    }
  });
}
