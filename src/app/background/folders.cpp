// Watched folders: inotify on every folder of each watched tree. A file is imported once it is
// whole: closed after writing, moved in, or unchanged in size and time for two seconds. Timers run
// only while files settle or a burst gathers; nothing is polled.
#include "service.hpp"

#include "autoimport/source_listing.hpp"
#include "common/folder_entries.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>

namespace tessary {

namespace {

// IN_CREATE and IN_MODIFY only start the settling of a file; IN_CLOSE_WRITE and IN_MOVED_TO make
// it ready at once. IN_DONT_FOLLOW keeps a symbolic link from being watched as if it were a
// folder.
constexpr std::uint32_t tree_events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr std::uint32_t parent_events = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
// How long a burst may keep arriving before its files are staged together.
constexpr guint gather_ms = 300;

std::string joined(const std::string& folder, const std::string& relative) {
    return relative.empty() ? folder : folder + "/" + relative;
}

} // namespace

WatchedFolder* Service::folder(const std::string& path) {
    auto it = std::ranges::find(folders_, path, &WatchedFolder::path);
    return it == folders_.end() ? nullptr : &*it;
}

// Starts or restarts the watch of one folder. A folder that is there gets watches on its tree and
// a catch-up; a missing one gets a watch above it, and folder_events calls this again once it is
// back.
void Service::watch_folder(WatchedFolder& watched) {
    if (inotify_ < 0) {
        // Non-blocking, because folder_events reads until nothing is left; a blocking read there
        // would stop the main loop.
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0)
            return;
        inotify_source_ = g_unix_fd_add(
            inotify_, G_IO_IN,
            [](int, GIOCondition, gpointer self) -> gboolean {
                static_cast<Service*>(self)->folder_events();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    if (watched.parent_watch >= 0) {
        ::inotify_rm_watch(inotify_, watched.parent_watch);
        watches_.erase(watched.parent_watch);
        watched.parent_watch = -1;
    }
    struct stat info {};
    watched.missing = ::stat(watched.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode);
    if (watched.missing) {
        watch_parent(watched);
        return;
    }
    // The watches come before the listing: a file that lands in between is then seen by one or the
    // other, or by both. The other way round it could be missed.
    watch_tree(watched.path, "");
    catch_up(watched);
}

// Forgets the folder's watches, settling files and ready files. The watch above a missing folder
// goes too, as its entry carries the same folder path. Jobs already queued are left to run.
void Service::unwatch_folder(WatchedFolder& watched) {
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->second.first == watched.path) {
            ::inotify_rm_watch(inotify_, it->first);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
    watched.parent_watch = -1;
    std::erase_if(settling_, [&](const auto& entry) { return entry.first.first == watched.path; });
    ready_.erase(watched.path);
}

// Watches the folder `relative` of the watched folder and every folder below it, hidden ones left
// out. Files already there are taken in by the catch-up that follows a new watch.
void Service::watch_tree(const std::string& folder, const std::string& relative) {
    const std::string path = joined(folder, relative);
    // The watch is set before the folder is read, so a subfolder made meanwhile is either read
    // below or reported as an event.
    const int wd = ::inotify_add_watch(inotify_, path.c_str(), tree_events);
    if (wd < 0)
        return;
    watches_[wd] = {folder, relative};
    UniqueFd at = open_entry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
    if (!at)
        return;
    auto entries = FolderEntries::open(at.get());
    if (!entries)
        return;
    std::vector<std::string> below;
    while (const char* name = entries->next()) {
        // Links are not followed, so a link back to a folder above cannot make the walk endless.
        struct stat info {};
        if (!left_out_of_folder(name) &&
            ::fstatat(at.get(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
            below.push_back(name);
    }
    for (const std::string& name : below)
        watch_tree(folder, relative.empty() ? name : relative + "/" + name);
}

// A missing folder is watched for through the nearest folder above it that exists.
void Service::watch_parent(WatchedFolder& watched) {
    // With /a/b/c missing and only /a present, the loop goes from /a/b to /a and watches that.
    // When /a/b appears, folder_events moves the watch there, and then c is seen.
    fs::path above = fs::path(watched.path).parent_path();
    while (!above.empty() && above != above.root_path() && !is_folder(above))
        above = above.parent_path();
    const int wd = ::inotify_add_watch(inotify_, above.c_str(), parent_events);
    if (wd < 0)
        return;
    watched.parent_watch = wd;
    // The marker stands where other entries have a relative path; folder_events tells the two
    // kinds apart by it.
    watches_[wd] = {watched.path, std::string("\x01parent")};
}

void Service::catch_up(WatchedFolder& watched, const std::string& below) {
    if (!settings_.installation || watched.missing)
        return;
    // A listing of the same folder that has not started yet will find the same files.
    if (std::ranges::any_of(jobs_, [&](const auto& job) {
            // Only waiting jobs are compared, as a running one may have read past the new file. A
            // waiting listing of the whole folder covers 2024/06; one of 2024 does not count,
            // since otherwise `below` must be equal.
            return job->catch_up && job->key == watched.path &&
                   (job->below.empty() || job->below == below);
        }))
        return;
    auto job = std::make_unique<Job>();
    job->kind = Job::Kind::folder;
    job->key = watched.path;
    job->instance_path = *settings_.installation;
    job->root = watched.path;
    job->catch_up = true;
    job->below = below;
    job->progress = std::make_shared<StagingProgress>();
    // job_done takes this count down again and holds the folder's notification until it reaches
    // zero.
    watched.jobs++;
    queue(std::move(job));
}

void Service::folder_events() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
        if (length <= 0)
            break;
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // A record is a 16-byte header and `len` bytes of padded name: with len 16 the next
            // starts 32 bytes on. Stepping on before the event is handled keeps each `continue`
            // below from reading the same record again.
            at += sizeof(inotify_event) + event->len;
            // Tested before the lookup, since an overflow event belongs to no watch.
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: what arrived meanwhile is found by listing again.
                for (WatchedFolder& watched : folders_)
                    catch_up(watched);
                continue;
            }
            auto found = watches_.find(event->wd);
            if (found == watches_.end())
                continue;
            // Copied, because the calls below erase entries of watches_ and references into it
            // would dangle.
            const auto [folder_path, relative] = found->second;
            const std::string name = event->len ? event->name : "";
            if (event->mask & IN_IGNORED) {
                watches_.erase(found);
                continue;
            }
            WatchedFolder* watched = folder(folder_path);
            if (!watched)
                continue;
            if (relative == "\x01parent") {
                // Something appeared above a missing folder: it may be back.
                if (is_folder(watched->path)) {
                    watch_folder(*watched);
                    changed();
                } else {
                    // A folder on the way to it appeared: watch from the nearest one.
                    ::inotify_rm_watch(inotify_, watched->parent_watch);
                    watches_.erase(watched->parent_watch);
                    watch_parent(*watched);
                }
                continue;
            }
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                if (relative.empty()) {
                    // A moved folder would keep its watches under its new path, so they are
                    // dropped before waiting for the old path to return.
                    unwatch_folder(*watched);
                    watched->missing = true;
                    watch_parent(*watched);
                    changed();
                } else {
                    ::inotify_rm_watch(inotify_, event->wd);
                    watches_.erase(event->wd);
                }
                continue;
            }
            if (name.empty() || left_out_of_folder(name))
                continue;
            const std::string file = relative.empty() ? name : relative + "/" + name;
            if (event->mask & IN_ISDIR) {
                if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                    watch_tree(folder_path, file);
                    // Files may have landed before the watch: list what is new below it.
                    catch_up(*watched, file);
                }
                continue;
            }
            // A file being copied in is created, modified and then closed: the first two put it
            // among the settling files, the close takes it out and makes it ready without waiting.
            if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
                file_ready(folder_path, file);
            else if (event->mask & (IN_CREATE | IN_MODIFY))
                file_changing(folder_path, file);
        }
    }
}

void Service::file_changing(const std::string& folder, const std::string& relative) {
    auto& entry = settling_[{folder, relative}];
    // Makes the next tick record the file anew, so the wait starts over with each change.
    entry.changed = true;
    if (!settle_timer_)
        settle_timer_ = g_timeout_add_seconds(
            2,
            [](gpointer self) -> gboolean {
                return static_cast<Service*>(self)->settle_tick() ? G_SOURCE_CONTINUE
                                                                  : G_SOURCE_REMOVE;
            },
            this);
}

// Looks at each settling file every two seconds. A file last changed at 1 s is recorded at the 2 s
// tick and, unchanged, becomes ready at the 4 s tick, so the wait is about two to four seconds.
// Returns whether the timer must go on.
bool Service::settle_tick() {
    for (auto it = settling_.begin(); it != settling_.end();) {
        const auto& [folder, relative] = it->first;
        Settling& entry = it->second;
        struct stat info {};
        if (::lstat(joined(folder, relative).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            it = settling_.erase(it);
            continue;
        }
        const auto size = static_cast<std::uint64_t>(info.st_size);
        const std::int64_t modified = modified_ns_of(info);
        if (!entry.changed && size == entry.size && modified == entry.modified_ns) {
            // Copies: erasing the entry destroys the key that file_ready still needs.
            const auto [f, r] = it->first;
            it = settling_.erase(it);
            file_ready(f, r);
            continue;
        }
        entry = {.size = size, .modified_ns = modified, .changed = false};
        ++it;
    }
    // GLib removes the source when false is returned; with the id cleared, file_changing can start
    // a new timer.
    if (settling_.empty())
        settle_timer_ = 0;
    return !settling_.empty();
}

// Gathers the file for its folder. The timer runs from the first file of a batch and is not pushed
// back by later ones, so a long stream is queued in batches; the set keeps a file reported twice
// once.
void Service::file_ready(const std::string& folder, const std::string& relative) {
    settling_.erase({folder, relative});
    ready_[folder].insert(relative);
    if (!ready_timer_)
        ready_timer_ = g_timeout_add(
            gather_ms,
            [](gpointer self) {
                auto* service = static_cast<Service*>(self);
                service->ready_timer_ = 0;
                service->queue_ready_files();
                return G_SOURCE_REMOVE;
            },
            this);
}

void Service::queue_ready_files() {
    auto ready = std::move(ready_);
    ready_.clear();
    for (auto& [path, files] : ready) {
        WatchedFolder* watched = folder(path);
        // Without an installation the files are dropped here; the catch-up that use_installation
        // starts lists the folder later.
        if (!watched || !settings_.installation)
            continue;
        auto job = std::make_unique<Job>();
        job->kind = Job::Kind::folder;
        job->key = path;
        job->instance_path = *settings_.installation;
        job->root = path;
        job->progress = std::make_shared<StagingProgress>();
        for (const std::string& relative : files) {
            struct stat info {};
            // Size and time are read now, and a file that went away while the batch gathered is
            // left out.
            if (::lstat(joined(path, relative).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                continue;
            job->files.push_back({.path = relative,
                                  .size = static_cast<std::uint64_t>(info.st_size),
                                  .modified_ns = modified_ns_of(info)});
        }
        if (job->files.empty())
            continue;
        watched->jobs++;
        queue(std::move(job));
    }
}

} // namespace tessary
