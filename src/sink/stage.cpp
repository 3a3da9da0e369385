#include "sink/stage.hpp"
#include "common/i18n.hpp"

#include "common/lossless_path.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "settings/installations.hpp"
#include "sink/drop_walk.hpp"
#include "sink/worker.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace tessary {
namespace {

using Found = DroppedItem;

std::string shown(const std::string& path) {
    return utf8_lossy(path);
}

bool stop_asked(const StagingProgress* progress) {
    return progress && progress->stop_flag().load(std::memory_order_relaxed);
}

// Asks the worker for the Sink, creates it and opens it.
Result<SinkFolder> prepare_sink(const fs::path& installation, Placement placement) {
    auto sink_path = ensure_sink(installation);
    if (!sink_path)
        return fail(sink_path.error());
    std::error_code created;
    fs::create_directories(*sink_path, created);
    if (created)
        return fail(
            tr_format(_("Could not prepare the Sink: {reason}"), {{"reason", created.message()}}));
    auto sink = open_sink_folder(*sink_path, placement);
    if (!sink)
        return fail(tr_format(_("Could not prepare the Sink: {reason}"),
                              {{"reason", system_error_text(sink.error())}}));
    return std::move(*sink);
}

// What the copies came to: the names placed, the messages in drop order, and whether a stop
// ended them early.
struct Copied {
    Json staged = Json::array();
    Json errors = Json::array();
    Json skipped = Json::array(); // {path, reason} of the files whose content was already added
    std::optional<std::string> history_warning{};
    bool stopped = false;
};

// Copies are made a batch at a time: every copy of a batch is written first, then one syncfs
// writes them all out, the copies whose content was added before are dropped, and each other is
// named in drop order (flushed on its own first where syncfs is not known to reach the disk).
// Flushing every copy on its own costs a journal commit and a flush of the disk's cache per file,
// which made small files many times slower than the copying. A batch stays small enough that the
// count of files done keeps moving and its open copies stay far below the limit of open files.
constexpr std::size_t batch_files = 64;
constexpr std::uint64_t batch_bytes = 64 << 20;

// One thing found, copied but not yet reported: its outcome, or its copy waiting for its name.
struct Step {
    Found found{};
    CopyOutcome outcome{};
    std::optional<PendingCopy> pending{};
    std::optional<SkipReason> skip{};
    DigestPipeline::Ticket ticket = 0; // the copy's digest, with a content check
    ContentDigest digest{};

    bool pending_copy() const { return pending.has_value(); }
};

// Drops the pending copies of `batch` whose content, now that their digests are known, was
// already added; in drop order, so that the first of two equal files in the batch is kept.
void leave_out_known(std::vector<Step>& batch, ContentCheck& check) {
    for (Step& step : batch) {
        if (!step.pending)
            continue;
        step.skip = check.after_copy(step.found.size, step.ticket);
        step.digest = check.copied_digest();
        if (step.skip) {
            step.pending.reset();
            step.outcome = {.status = CopyStatus::discarded};
        }
    }
}

// Flushes and names the pending copies of `batch`, records what was named in the history when a
// write is due (never while copying) and reports every step in drop order.
// Fails the whole staging when no free name is left; what was named before stays in the Sink.
Result<void> settle(std::vector<Step>& batch, const SinkFolder& sink, StagingProgress* progress,
                    ContentCheck* check, const SettledFileHook& on_settled, Copied& copied) {
    // A lone copy is flushed on its own, without writing out the rest of the file system. The
    // digests are waited for after the flush, which gives them its time to finish.
    if (check)
        check->copies_made();
    const auto pending_copies = std::ranges::count_if(batch, &Step::pending_copy);
    bool written_out = false;
    if (pending_copies > 1) {
        written_out = write_out_copies(sink);
    } else if (pending_copies == 1) {
        const auto pending = std::ranges::find_if(batch, &Step::pending_copy);
        // A failed flush is reported once: asking again could answer success for lost data.
        if (int error = flush_copy(*pending->pending)) {
            pending->pending.reset();
            pending->outcome = {.status = CopyStatus::failed, .error = error};
        } else {
            written_out = true;
        }
    }
    if (check)
        leave_out_known(batch, *check);
    for (Step& step : batch) {
        const Found& found = step.found;
        if (!found.is_file) {
            copied.errors.push_back(found.text);
            continue;
        }
        if (step.pending) {
            step.outcome = name_copy(std::move(*step.pending), written_out);
            if (check && step.outcome.status == CopyStatus::placed)
                check->added(found.text, found.size, step.digest, step.outcome.name);
            else if (check)
                check->not_added(found.size, step.digest);
        }
        CopyOutcome& outcome = step.outcome;
        if (progress)
            progress->end_file(outcome.status == CopyStatus::placed);
        if (on_settled &&
            (outcome.status == CopyStatus::placed || outcome.status == CopyStatus::discarded))
            on_settled({.path = found.text,
                        .info = found.info,
                        .digest = step.digest,
                        .placed = outcome.status == CopyStatus::placed});
        switch (outcome.status) {
        case CopyStatus::placed:
            copied.staged.push_back(utf8_lossy(outcome.name));
            break;
        case CopyStatus::failed:
            copied.errors.push_back(tr_format(
                _("Could not add {file}: {reason}"),
                {{"file", shown(found.text)}, {"reason", system_error_text(outcome.error)}}));
            break;
        case CopyStatus::changed:
            copied.errors.push_back(
                tr_format(_("Could not add {file}: it changed while it was being added."),
                          {{"file", shown(found.text)}}));
            break;
        case CopyStatus::stopped:
            copied.stopped = true;
            break;
        case CopyStatus::discarded:
            // The path as the page sent it, so that "Add them anyway" can send it back.
            copied.skipped.push_back({{"path", lossless_path_text(found.text)},
                                      {"reason", skip_reason_name(*step.skip)}});
            break;
        case CopyStatus::out_of_names:
            return fail(_("Tessary could not choose a free name in the Sink."));
        }
    }
    if (check)
        check->record_added_when_due();
    batch.clear();
    return {};
}

// Copies the files found, in order. Fails the whole staging only for a file without a name or
// when no free name is left; what was copied before stays in the Sink.
// With `check`, content already added is left out and every file placed is recorded.
Result<Copied> copy_found(DropWalk& walk, const SinkFolder& sink, StagingProgress* progress,
                          ContentCheck* check, const SettledFileHook& on_settled) {
    Copied copied;
    CopyHooks hooks;
    if (progress || check) {
        hooks.on_chunk = [progress, check](std::span<const char> chunk) {
            if (check)
                check->copied_chunk(chunk);
            if (progress)
                progress->add_bytes(chunk.size());
        };
    }
    if (progress)
        hooks.stop = &progress->stop_flag();
    // A file read ahead of its copy shows that read as its progress (the copy's own read then
    // adds nothing beyond the file's size) and stops with the staging.
    auto read_ahead = [progress](std::size_t bytes) {
        if (!progress)
            return true;
        progress->add_bytes(bytes);
        return !stop_asked(progress);
    };
    std::vector<Step> batch;
    std::uint64_t batch_size = 0;
    while (!stop_asked(progress) && !copied.stopped) {
        std::optional<Found> next = walk.next();
        if (!next)
            break;
        if (!next->is_file) {
            batch.push_back({.found = std::move(*next)});
            continue;
        }
        // The step owns what was found; the folder descriptor stays valid until walk.next().
        Step step{.found = std::move(*next)};
        const Found& found = step.found;
        const std::string file_name = fs::path(found.text).filename().native();
        if (file_name.empty() || file_name == "." || file_name == "..") {
            if (auto settled = settle(batch, sink, progress, check, on_settled, copied); !settled)
                return fail(settled.error());
            return fail(_("A dropped file has no usable name."));
        }
        const struct stat& checked = found.info;
        if (progress)
            progress->start_file(found.size);
        step.skip = check ? check->before_copy(found.folder, found.name(), checked, read_ahead)
                          : std::nullopt;
        if (step.skip) {
            step.digest = check->copied_digest();
            step.outcome = {.status = CopyStatus::discarded};
        } else {
            if (check)
                step.ticket = check->begin_copy();
            if (auto copy =
                    prepare_copy(found.folder, found.name(), checked, sink, file_name, hooks)) {
                step.pending.emplace(std::move(*copy));
                if (check)
                    check->copy_complete();
            } else {
                step.outcome = copy.error();
            }
        }
        // The file's whole size counts as handled now, whatever part of it was read.
        if (progress)
            progress->add_bytes(found.size);
        const bool ends_copying = step.outcome.status == CopyStatus::stopped ||
                                  step.outcome.status == CopyStatus::out_of_names;
        batch_size += found.size;
        batch.push_back(std::move(step));
        if (ends_copying || batch.size() >= batch_files || batch_size >= batch_bytes) {
            if (auto settled = settle(batch, sink, progress, check, on_settled, copied); !settled)
                return fail(settled.error());
            batch_size = 0;
        }
    }
    if (auto settled = settle(batch, sink, progress, check, on_settled, copied); !settled)
        return fail(settled.error());
    // A stop that came while the files were looked for left nothing to copy.
    copied.stopped = copied.stopped || stop_asked(progress);
    return copied;
}

// The worker's fresh status with the staging's own keys set (replacing any the worker wrote).
Result<Json> status_with(const fs::path& installation, Copied copied) {
    auto status = call_worker(installation, "status");
    if (!status)
        return status;
    if (status->is_null())
        *status = Json::object();
    if (!status->is_object())
        return fail(_(invalid_status_text.data()));
    (*status)["staged_files"] = std::move(copied.staged);
    (*status)["stage_errors"] = std::move(copied.errors);
    (*status)["skipped"] = std::move(copied.skipped);
    if (copied.history_warning)
        (*status)["import_history_error"] = *copied.history_warning;
    if (copied.stopped)
        (*status)["stage_stopped"] = true;
    return status;
}

} // namespace

Result<Json> stage_sink_files(std::string_view instance_path, const std::vector<std::string>& paths,
                              Placement placement, StagingProgress* progress, KnownContent known,
                              const SettledFileHook& on_settled, std::string_view beneath) {
    if (paths.empty())
        return fail(_("Drop at least one file into Tessary Desktop."));
    auto installation = resolve_installation(instance_path);
    if (!installation)
        return fail(installation.error());
    auto sink = prepare_sink(*installation, placement);
    if (!sink)
        return fail(sink.error());
    const std::atomic<bool>* stop = progress ? &progress->stop_flag() : nullptr;
    if (progress) {
        const DropTotals totals = count_dropped(paths, stop, beneath);
        progress->begin(totals.files, totals.bytes);
    }
    DropWalk walk(paths, stop, beneath);
    std::optional<ContentCheck> check;
    if (known != KnownContent::ignore)
        check.emplace(open_import_history(*installation), sink->fd.get(),
                      known == KnownContent::skip);
    auto copied = copy_found(walk, *sink, progress, check ? &*check : nullptr, on_settled);
    // Everything named is recorded before the answer, which says when that failed.
    if (check)
        check->record_added();
    if (!copied)
        return fail(copied.error());
    if (check)
        copied->history_warning = check->history_warning();
    // The names given are made durable too, not only the copies' contents.
    ::fsync(sink->fd.get());
    // A drop whose files were all added before answers which they were, as any other staging.
    if (copied->staged.empty() && copied->skipped.empty() && !copied->stopped) {
        if (!copied->errors.empty())
            return fail(copied->errors.front().get<std::string>());
        return fail(_("No files reached the Sink."));
    }
    return status_with(*installation, std::move(*copied));
}

} // namespace tessary
