#include "sink/content_check.hpp"
#include "common/i18n.hpp"

#include "common/folder_entries.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace tessary {

namespace {

// The digest of the regular file `name` in `folder` (`path` when `folder` is AT_FDCWD), read
// only when it is still the file that was examined (`checked`, same size); nullopt otherwise.
std::optional<ContentDigest>
digest_of_examined(int folder, const char* name, const struct stat& checked,
                   const std::function<bool(std::size_t)>& on_read = nullptr) {
    UniqueFd fd = open_entry(folder, name, O_RDONLY | O_NONBLOCK);
    struct stat now {};
    if (!fd || ::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) ||
        now.st_dev != checked.st_dev || now.st_ino != checked.st_ino ||
        now.st_size != checked.st_size)
        return std::nullopt;
    auto digest = digest_of_fd(fd.get(), on_read);
    if (!digest)
        return std::nullopt;
    return *digest;
}

} // namespace

std::size_t ContentCheck::DropEntryHash::operator()(
    const std::pair<std::uint64_t, ContentDigest>& entry) const {
    // A digest's bytes are as good as random already.
    std::uint64_t start = 0;
    std::memcpy(&start, entry.second.data(), sizeof start);
    return static_cast<std::size_t>(start ^ entry.first);
}

std::string_view skip_reason_name(SkipReason reason) {
    switch (reason) {
    case SkipReason::same_in_drop:
        return "same_in_drop";
    case SkipReason::added_before:
        return "added_before";
    case SkipReason::waiting_in_sink:
        return "waiting_in_sink";
    }
    return "added_before";
}

ContentCheck::ContentCheck(Result<ImportHistory> history, int sink, bool skip_known)
    : sink_(sink), skip_known_(skip_known) {
    if (history)
        history_ = std::move(*history);
    else
        history_failed_ = true;
    if (history_ && history_->set_aside())
        history_failed_ = true;
    if (!skip_known_ || history_failed_)
        return;
    // The files waiting in the Sink by size; hidden ones are copies in progress, not arrivals.
    auto entries = FolderEntries::open(sink_);
    if (!entries)
        return;
    while (const char* name = entries->next()) {
        struct stat info {};
        if (name[0] == '.' || ::fstatat(sink_, name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || info.st_size == 0)
            continue;
        sink_files_.emplace(static_cast<std::uint64_t>(info.st_size), SinkFile{name, {}});
    }
}

std::optional<std::string> ContentCheck::history_warning() const {
    if (!history_failed_)
        return std::nullopt;
    return std::string(_(import_history_unreadable_text.data()));
}

bool ContentCheck::size_known(std::uint64_t size) {
    if (history_failed_)
        return false;
    return sink_files_.contains(size) || history_has_size(size);
}

bool ContentCheck::history_has_size(std::uint64_t size) {
    // A first import skips the per-size lookups and their cache altogether.
    auto had = history_->had_records();
    if (!had)
        history_failed_ = true;
    if (!had || !*had)
        return false;
    if (auto it = history_sizes_.find(size); it != history_sizes_.end())
        return it->second;
    auto known = history_->knows_size(size);
    if (!known)
        history_failed_ = true;
    history_sizes_.emplace(size, known.value_or(false));
    return known.value_or(false);
}

bool ContentCheck::waiting_in_sink(std::uint64_t size, const ContentDigest& digest) {
    auto [first, last] = sink_files_.equal_range(size);
    for (auto it = first; it != last; ++it) {
        SinkFile& file = it->second;
        if (!file.digest) {
            struct stat expected {};
            if (::fstatat(sink_, file.name.c_str(), &expected, AT_SYMLINK_NOFOLLOW) != 0 ||
                static_cast<std::uint64_t>(expected.st_size) != size)
                continue;
            file.digest = digest_of_examined(sink_, file.name.c_str(), expected);
        }
        if (file.digest == digest)
            return true;
    }
    return false;
}

std::optional<SkipReason> ContentCheck::known(std::uint64_t size, const ContentDigest& digest) {
    // Without its history a staging skips nothing: better a file twice than one lost.
    if (history_failed_)
        return std::nullopt;
    if (in_drop_.contains({size, digest}))
        return SkipReason::same_in_drop;
    // Files this staging recorded are in the drop's set already; the history needs asking only
    // when it had a file of this size before.
    if (history_has_size(size)) {
        auto known = history_->knows(size, digest);
        if (!known) {
            history_failed_ = true;
            return std::nullopt;
        }
        if (*known)
            return SkipReason::added_before;
    }
    if (history_failed_)
        return std::nullopt;
    if (waiting_in_sink(size, digest))
        return SkipReason::waiting_in_sink;
    return std::nullopt;
}

std::optional<SkipReason>
ContentCheck::before_copy(int folder, const char* name, const struct stat& checked,
                          const std::function<bool(std::size_t)>& on_read) {
    if (!skip_known_)
        return std::nullopt;
    const auto size = static_cast<std::uint64_t>(checked.st_size);
    if (!size_known(size))
        return std::nullopt;
    // A file that cannot be read now is left to the copy, which reports why.
    auto digest = digest_of_examined(folder, name, checked, on_read);
    if (!digest)
        return std::nullopt;
    current_ = *digest;
    return known(size, *digest);
}

std::optional<SkipReason> ContentCheck::after_copy(std::uint64_t size,
                                                   DigestPipeline::Ticket copy) {
    current_ = digests_.take(copy);
    // Read ahead or not, what was copied decides: the file may have been rewritten in between.
    auto skip = skip_known_ ? known(size, current_) : std::nullopt;
    if (!skip)
        in_drop_.emplace(size, current_);
    return skip;
}

void ContentCheck::not_added(std::uint64_t size, const ContentDigest& digest) {
    if (auto it = in_drop_.find({size, digest}); it != in_drop_.end())
        in_drop_.erase(it);
}

void ContentCheck::added(const std::string& path, std::uint64_t size, const ContentDigest& digest,
                         const std::string& sink_name) {
    if (!history_)
        return;
    added_.push_back({.digest = digest,
                      .size = size,
                      .original_path = path,
                      .sink_name = sink_name,
                      .added_at = std::time(nullptr)});
}

void ContentCheck::record_added() {
    if (history_ && !added_.empty() && !history_->record(added_))
        history_failed_ = true;
    added_.clear();
    last_write_ = std::chrono::steady_clock::now();
}

void ContentCheck::record_added_when_due() {
    if (std::chrono::steady_clock::now() - last_write_ >= std::chrono::seconds(1))
        record_added();
}

} // namespace tessary
