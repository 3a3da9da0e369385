// Importing the new files of a source (a camera card, a watched folder) into an installation's
// Sink. "New" is decided against the source's memory in the installation's import history: a file
// found with the same path, size and modification time as one remembered is not new, whether or
// not its copy is still in the Sink. Importing stages the new files through the ordinary staging
// (content already in the history is left out), then remembers every file whose content is now in
// the archive's history, and starts the installation's worker so the files flow on. The source is
// only read.
#pragma once

#include "autoimport/source_listing.hpp"
#include "common/fs.hpp"
#include "common/result.hpp"
#include "sink/progress.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

// The name of a card's memory and of a watched folder's in the import history.
std::string card_source(std::string_view card_id);
std::string folder_source(const fs::path& folder);

// The files of `listing` that the memory `source` of the installation at `instance_path` does not
// hold with the same size and modification time. Without a readable history every file is new.
Result<std::vector<SourceFile>> new_files(std::string_view instance_path, std::string_view source,
                                          std::vector<SourceFile> listing);

struct SourceImport {
    std::string instance_path;
    std::string source; // card_source or folder_source
    fs::path root;      // the source's folder; files are paths inside it
    std::vector<SourceFile> files{};
};

struct SourceImportOutcome {
    std::uint64_t added = 0;      // copies placed in the Sink
    std::uint64_t in_archive = 0; // files now remembered: added, or their content known before
    std::vector<std::string> not_copied; // paths inside the source
    std::vector<std::string> errors;     // the staging's messages, one sentence each
    bool stopped = false;
    // Why nothing could be staged at all (no installation, no Sink).
    std::optional<std::string> failure;
};

// Stages `job.files`, reporting in `progress` and stopping when it is asked to (progress's
// enter() and leave() are called here), and remembers what is now in the archive's history.
SourceImportOutcome import_source(const SourceImport& job, StagingProgress& progress);

} // namespace tessary
