// Staging dropped files into the Sink. Dropped files are only read, never changed. Nothing in the
// Sink is ever overwritten: a copy becomes visible under its name only once complete, by an
// operation that fails when the name exists (then the next free number is taken), and a failed
// copy leaves nothing behind.
#pragma once

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// The n-th name tried for `file_name` in the Sink: the name itself for n = 1, else
// "{stem}-{n}.{ext}" or "{stem}-{n}", split at the last dot. A stem that is not UTF-8 becomes
// "import"; an extension that is not UTF-8 is dropped.
std::string sink_name_candidate(std::string_view file_name, int n);

// How a copy is placed in the Sink. `unnamed_then_link` writes an unnamed file (O_TMPFILE) and
// links it under its name when complete; `hidden_then_link`, for file systems without unnamed
// files, writes a hidden temporary file in the Sink and links it (or renames it without
// replacing anything) under its name when complete. The first is used where the file system
// supports it. Either way the copy takes the source's permission bits (at most 0666, under the
// umask), and only the file that was checked, at most its size, is copied.
enum class Placement { automatic, unnamed_then_link, hidden_then_link };

// Copies the dropped `paths` (byte strings, in drop order) into the installation's Sink and
// answers the worker's fresh status with `staged_files` and `stage_errors` set.
Result<Json> stage_sink_files(std::string_view instance_path, const std::vector<std::string>& paths,
                              Placement placement = Placement::automatic);

} // namespace tessary
