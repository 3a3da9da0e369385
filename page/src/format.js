// Reading command answers and writing them for people. No command answer, however odd, may
// throw here: every value is checked for its type before it is used.
import { _, N_, format, formatNumber, locale, ngettext } from "./i18n.js";
import { PHASE_LABELS } from "./strings.js";

const PHASE_RANKS = { received: 0, copying: 1, indexing: 2, ingesting: 2, complete: 3 };

export const text = (value) => (typeof value === "string" ? value : "");

export const record = (value) => (value !== null && typeof value === "object" && !Array.isArray(value) ? value : {});

export const list = (value) => (Array.isArray(value) ? value : []);

export const count = (value) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export const isSet = (value) => value === true || (typeof value === "number" && value !== 0 && !Number.isNaN(value));

// A rejection that is not a (non-blank) text, such as a failure of the bridge itself, is
// replaced by the operation's own sentence so the user never sees an empty or raw error.
export function errorText(reason, fallback) {
  return typeof reason === "string" && reason.trim() !== "" ? reason : fallback;
}

export function joinAddresses(addresses) {
  if (addresses.length < 2) return addresses.join("");
  // TRANSLATORS: {addresses} is a list of web addresses separated by ", ".
  return format(_("{addresses} or {last}"), {
    addresses: addresses.slice(0, -1).join(_(", ")),
    last: addresses[addresses.length - 1],
  });
}

// Certificate dates arrive in UTC; the user reads them in their own locale and time zone.
export function localDate(value) {
  const date = new Date(text(value));
  if (Number.isNaN(date.getTime())) return text(value);
  return date.toLocaleString(locale(), { dateStyle: "long", timeStyle: "short" });
}

// The time left as people say it: a few seconds, then seconds in steps of 5, then whole
// minutes, each rounded to the nearest rather than up, so two seconds never read as a minute.
export function formatEta(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return _("Estimating time remaining");
  if (seconds < 10) return _("A few seconds remaining");
  const inFives = Math.round(seconds / 5) * 5;
  if (inFives < 60) {
    return format(ngettext("About {n} second remaining", "About {n} seconds remaining", inFives), { n: formatNumber(inFives) });
  }
  const minutes = Math.max(1, Math.round(seconds / 60));
  return format(ngettext("About {n} min remaining", "About {n} min remaining", minutes), { n: formatNumber(minutes) });
}

export function jobLabel(phase) {
  if (typeof phase !== "string") return "";
  return Object.hasOwn(PHASE_LABELS, phase) ? _(PHASE_LABELS[phase]) : phase;
}

export function phaseRank(phase) {
  return typeof phase === "string" && Object.hasOwn(PHASE_RANKS, phase) ? PHASE_RANKS[phase] : 0;
}

export function summaryLine(summary) {
  const batches = count(summary.batches);
  if (batches === 0) return _("Your Sink is ready for its first import.");
  const ingested = count(summary.ingested_files);
  const remaining = count(summary.remaining_files);
  const parts = [
    format(ngettext("{n} batch", "{n} batches", batches), { n: formatNumber(batches) }),
    format(ngettext("{n} ingested", "{n} ingested", ingested), { n: formatNumber(ingested) }),
    format(ngettext("{n} remaining", "{n} remaining", remaining), { n: formatNumber(remaining) }),
    formatEta(summary.eta_seconds),
  ];
  let line = parts.join(" · ");
  if (ingested !== 0) {
    line += ` ${_("Your archive can now connect these files with dates, people and documents from the next source you add.")}`;
  }
  return line;
}

export function jobDetail(job) {
  if (job.status === "failed") return text(job.error);
  const total = count(job.total_files);
  const done = { done: formatNumber(count(job.processed_files)), total: total === 0 ? "?" : formatNumber(total) };
  const copied = count(job.copied_files);
  const skipped = count(job.skipped_files);
  let line = [
    job.kind === "photos"
      ? format(ngettext("{done} of {total} file", "{done} of {total} files", total), done)
      : format(ngettext("{done} of {total} source", "{done} of {total} sources", total), done),
    format(ngettext("{n} ingested", "{n} ingested", copied), { n: formatNumber(copied) }),
    format(ngettext("{n} already indexed", "{n} already indexed", skipped), { n: formatNumber(skipped) }),
  ].join(" · ");
  if (job.status === "running") line += ` · ${formatEta(job.eta_seconds)}`;
  return line;
}

// Sizes as the desktop writes them: decimal units, one decimal below 10.
export function formatSize(bytes) {
  if (bytes < 1000) return format(ngettext("{n} byte", "{n} bytes", bytes), { n: formatNumber(bytes) });
  const units = [N_("{size} kB"), N_("{size} MB"), N_("{size} GB"), N_("{size} TB")];
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 999.5 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const size = value < 9.95
    ? formatNumber(value, { minimumFractionDigits: 1, maximumFractionDigits: 1 })
    : formatNumber(Math.round(value));
  return format(_(units[unit]), { size });
}

// Messages for the files left out, one per line: the first 20, then how many more there are.
export function leftOutLines(problems) {
  if (problems.length <= 20) return problems.join("\n");
  const more = problems.length - 20;
  return `${problems.slice(0, 20).join("\n")}\n${format(ngettext("and {n} more", "and {n} more", more), { n: formatNumber(more) })}`;
}
