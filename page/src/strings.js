// The page's named texts. Every other visible text is a plain string literal beside the code of
// its screen, so that a translation step finds each one where it is used.
export const DROP_IDLE_TITLE = "Drop files into your local pipeline";
export const DROP_IDLE_DETAIL = "Photos, documents, messages and supported exports stay on this computer.";
export const FOLDER_HINT = "An existing installation will be reused. A new folder installs Tessary automatically.";
// On Linux finishing setup needs an installation that the terminal installer already made.
export const LINUX_FOLDER_HINT = "Choose the folder of a Tessary installation made from a terminal; Tessary finishes its setup here.";
// The import monitor's name for each phase of a batch.
export const PHASE_LABELS = {
  received: "Waiting in Sink",
  copying: "Copying to archive",
  indexing: "Indexing",
  ingesting: "Ingesting export",
  complete: "Ready in archive",
  failed: "Needs attention",
};
