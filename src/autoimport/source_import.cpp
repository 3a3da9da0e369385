/*
 * Filters a source's listing down to its new files and brings those into the Sink. new_files()
 * compares the listing with what the history remembers; import_source() stages the files, collects
 * the settled ones through a callback and writes them back to the history under the same source
 * name. Both sides must therefore use the same relative paths, sizes and nanosecond times, or
 * files already imported would count as new again.
 */
#include "autoimport/source_import.hpp"

#include "settings/installations.hpp"
#include "sink/import_history.hpp"
#include "sink/stage.hpp"
#include "sink/worker.hpp"

#include <sys/stat.h>

#include <unordered_map>
#include <unordered_set>

namespace tessary {

// The "card:" and "folder:" prefixes keep the two kinds of source apart in the history. Changing
// one would lose touch with everything remembered under it.
std::string card_source(std::string_view card_id) {
    return "card:" + std::string(card_id);
}

std::string folder_source(const fs::path& folder) {
    return "folder:" + folder.native();
}

Result<std::vector<SourceFile>> new_files(std::string_view instance_path, std::string_view source,
                                          std::vector<SourceFile> listing) {
    auto installation = resolve_installation(instance_path);
    if (!installation)
        return fail(installation.error());
    auto history = open_import_history(*installation);
    if (!history)
        return listing;
    auto remembered = history->remembered(source);
    if (!remembered)
        return listing;
    // The pointers lead into `remembered`, which must stay alive and unchanged while the map is
    // used.
    std::unordered_map<std::string, const RememberedFile*> by_path;
    by_path.reserve(remembered->size());
    for (const RememberedFile& file : *remembered)
        by_path.emplace(file.path, &file);
    // A file remembered with 100 bytes and time 5 is dropped if it still has both, but stays in
    // the listing with 100 bytes and time 6.
    std::erase_if(listing, [&](const SourceFile& file) {
        auto it = by_path.find(file.path);
        return it != by_path.end() && it->second->size == file.size &&
               it->second->modified_ns == file.modified_ns;
    });
    return listing;
}

SourceImportOutcome import_source(const SourceImport& job, StagingProgress& progress) {
    SourceImportOutcome outcome;
    // Found again from the source's folder, so a folder on the card swapped for a link since the
    // listing leads nowhere.
    std::vector<std::string> paths;
    paths.reserve(job.files.size());
    for (const SourceFile& file : job.files)
        paths.push_back(file.path);

    // The closing slash makes the match end at a folder boundary: with root /media/card,
    // /media/card/DCIM/1.jpg is remembered as DCIM/1.jpg, while /media/card2/1.jpg does not match.
    std::string prefix = job.root.native();
    if (!prefix.ends_with('/'))
        prefix += '/';
    std::vector<RememberedFile> settled;
    auto remember = [&](const SettledFile& file) {
        if (!file.path.starts_with(prefix))
            return;
        settled.push_back({.path = file.path.substr(prefix.size()),
                           .size = static_cast<std::uint64_t>(file.info.st_size),
                           .modified_ns = modified_ns_of(file.info),
                           .digest = file.digest});
        if (file.placed)
            ++outcome.added;
    };
    progress.enter();
    auto staged = paths.empty()
                      ? Result<Json>(Json::object())
                      : stage_sink_files(job.instance_path, paths, Placement::automatic, &progress,
                                         KnownContent::skip, remember, job.root.native());
    progress.leave(0);
    // Failure is kept for an import that settled nothing. When some files settled before the
    // error, they are still remembered below and the others are listed in not_copied.
    if (!staged && settled.empty())
        outcome.failure = staged.error();
    if (staged) {
        outcome.stopped = staged->value("stage_stopped", false);
        for (const auto& message : staged->value("stage_errors", Json::array()))
            outcome.errors.push_back(message.get<std::string>());
    }
    outcome.in_archive = settled.size();

    auto installation = resolve_installation(job.instance_path);
    if (installation && !settled.empty()) {
        if (auto history = open_import_history(*installation); history) {
            if (auto kept = history->remember(job.source, settled); !kept)
                outcome.errors.push_back(kept.error());
        } else {
            // The copies are already made, so a history that cannot be written adds a message and
            // does not undo the import.
            outcome.errors.push_back(history.error());
        }
    }
    std::unordered_set<std::string> done;
    for (const RememberedFile& file : settled)
        done.insert(file.path);
    // Of three files with one placed, one already known and one unread, added is 1, in_archive is
    // 2 and not_copied holds the third.
    for (const SourceFile& file : job.files) {
        if (!done.contains(file.path))
            outcome.not_copied.push_back(file.path);
    }
    // The files flow on from the Sink into the archive, as after a drop.
    if (outcome.added > 0)
        (void)process_sink(job.instance_path);
    return outcome;
}

} // namespace tessary
