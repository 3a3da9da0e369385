// The page's named texts, marked for translation here and translated with _() where they are
// shown (they are read before the catalog arrives). Every other visible text is translated beside
// the code of its screen.
import { N_ } from "./i18n.js";

export const DROP_IDLE_TITLE = N_("Drop files into your local pipeline");
export const DROP_IDLE_DETAIL = N_("Photos, documents, messages and supported exports stay on this computer.");
export const FOLDER_HINT = N_("An existing installation will be reused. A new folder installs Tessary automatically.");
// On Linux finishing setup needs an installation that the terminal installer already made.
export const LINUX_FOLDER_HINT = N_("Choose the folder of a Tessary installation made from a terminal; Tessary finishes its setup here.");
// The import monitor's name for each phase of a batch.
export const PHASE_LABELS = {
  received: N_("Waiting in Sink"),
  copying: N_("Copying to archive"),
  indexing: N_("Indexing"),
  ingesting: N_("Ingesting export"),
  complete: N_("Ready in archive"),
  failed: N_("Needs attention"),
};
