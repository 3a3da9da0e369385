// Staging dropped files and folders into the Sink. Dropped files are only read, never changed.
// Every regular file inside a dropped folder, at any depth, is staged; hidden entries inside a
// folder are skipped, links are never followed, and every file lands directly in the Sink under
// its own name (or the next free numbered name). Each file is copied by copy_into_sink.
#pragma once

#include "common/json.hpp"
#include "common/result.hpp"
#include "sink/content_check.hpp"
#include "sink/copy.hpp"
#include "sink/progress.hpp"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// A file whose content is now in the archive's history, as a staging settled it: `placed` when
// this staging named its copy in the Sink, else left out because its content was added before
// (or waits in the Sink, or came earlier in the same staging). `info` is its metadata as the
// staging found it; `digest` is the content's (all zero when the staging ignores known content).
struct SettledFile {
    const std::string& path;
    const struct stat& info;
    const ContentDigest& digest;
    bool placed = false;
};
using SettledFileHook = std::function<void(const SettledFile&)>;

// Copies the dropped `paths` (byte strings, in drop order) into the installation's Sink and
// answers the worker's fresh status with `staged_files` and `stage_errors` set. With `progress`,
// reports how far it has come and stops when asked to: a stopped staging keeps what it added,
// answers the status with `stage_stopped` true as well, and never fails for having added nothing.
// The caller brackets the call with progress->enter() and progress->leave(). `on_settled` is told
// of each file whose content is in the archive's history once the staging is through with it.
// With `beneath`, `paths` are files listed earlier inside that folder, relative to it, and are
// found again from it without following any link.
Result<Json> stage_sink_files(std::string_view instance_path, const std::vector<std::string>& paths,
                              Placement placement = Placement::automatic,
                              StagingProgress* progress = nullptr,
                              KnownContent known = KnownContent::skip,
                              const SettledFileHook& on_settled = {},
                              std::string_view beneath = {});

} // namespace tessary
