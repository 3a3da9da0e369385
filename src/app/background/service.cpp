/*
 * Answers commands, runs imports one at a time and decides when to exit. Cards and folders put
 * jobs in jobs_ through queue; run_next hands the front one to a thread, where run_job fills its
 * outcome, and job_done, back in the main loop, updates the card or folder, notifies and starts
 * the next. Apart from an import's shared progress the thread works on its job alone, so the lists
 * of cards and folders change in the main loop only. exported must come before started, which uses
 * bus_. review_lifetime starts or cancels the exit timer as reasons to stay come and go.
 */
#include "service.hpp"
#include "common/i18n.hpp"

#include "common/lossless_path.hpp"
#include "common/unique_fd.hpp"
#include "settings/installations.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace tessary {

namespace {

// How long the service stays once nothing keeps it running: long enough for a window that is
// being restarted, or a runner's next command, to find it still there.
constexpr guint exit_delay_seconds = 5;

// A missing key and a value that is no string both give an empty string, so a caller sees one
// case.
std::string text_of(const Json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A success becomes {"ok": value} and a failure {"error": text}; a command with nothing to return
// answers {"ok": null}.
std::string answer_of(const Result<Json>& result) {
    Json answer = Json::object();
    if (result)
        answer["ok"] = *result;
    else
        answer["error"] = result.error();
    return answer.dump();
}

void answer(GDBusMethodInvocation* invocation, const Result<Json>& result) {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(s)", answer_of(result).c_str()));
}

// A thread's work: the import of a job, with its listing first where the job asks for it.
void run_job(GTask* task, gpointer, gpointer data, GCancellable*) {
    // Runs in a thread. The callback in run_next takes the job back when this returns, so whatever
    // the main loop needs afterwards is left in the job.
    auto* job = static_cast<Job*>(data);
    // A card's progress lives in the report its row shares; a folder job brings its own, which
    // must be set before it is queued.
    StagingProgress& progress = job->card_import ? job->card_import->progress : *job->progress;
    SourceImport import{.instance_path = job->instance_path,
                        .source = job->kind == Job::Kind::card ? card_source(job->key)
                                                               : folder_source(job->key),
                        .root = job->root};
    std::vector<SourceFile> listing = std::move(job->files);
    if (job->kind == Job::Kind::card)
        listing = list_card_files(job->root, job->dcim, &progress.stop_flag());
    else if (job->catch_up)
        listing = list_folder_files(job->root, job->below, &progress.stop_flag());
    auto fresh = new_files(job->instance_path, import.source, std::move(listing));
    if (!fresh) {
        // The failure travels in the outcome, where job_done reads it; the task itself returns
        // TRUE on both ways out.
        job->outcome.failure = fresh.error();
        g_task_return_boolean(task, TRUE);
        return;
    }
    if (job->catch_up) {
        // A file changed in the last two seconds may still be being written: it settles first.
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // At 100.5 s this is 98.5 s, or 98,500,000,000 ns; a file with a later time is set aside
        // for job_done to pass to file_changing.
        const std::int64_t recent = (now.tv_sec - 2) * 1'000'000'000LL + now.tv_nsec;
        for (auto it = fresh->begin(); it != fresh->end();) {
            if (it->modified_ns > recent) {
                job->settling.push_back(std::move(*it));
                it = fresh->erase(it);
            } else {
                ++it;
            }
        }
    }
    import.files = std::move(*fresh);
    job->outcome = import_source(import, progress);
    g_task_return_boolean(task, TRUE);
}

// Whether the card's root still opens as the card's own file system.
bool still_mounted(const Card& card) {
    // After the card has gone, its root either does not open or lies on the file system beneath,
    // whose device number differs from the one recorded at listing.
    const UniqueFd root(::open(card.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat now {};
    return root && ::fstat(root.get(), &now) == 0 && now.st_dev == card.device;
}

} // namespace

Service::Service(GMainLoop* loop) : loop_(loop), settings_(read_watching_settings()) {}

// Timers, the descriptor source, bus watches and signal handlers were given `this`, so they are
// taken down before the object goes. The source on inotify_ is removed before the descriptor is
// closed.
Service::~Service() {
    if (exit_timer_)
        g_source_remove(exit_timer_);
    if (settle_timer_)
        g_source_remove(settle_timer_);
    if (ready_timer_)
        g_source_remove(ready_timer_);
    if (inotify_source_)
        g_source_remove(inotify_source_);
    if (inotify_ >= 0)
        ::close(inotify_);
    for (auto& [name, watch] : attached_)
        g_bus_unwatch_name(watch);
    if (bus_ && action_subscription_)
        g_dbus_connection_signal_unsubscribe(bus_, action_subscription_);
    if (monitor_)
        g_signal_handlers_disconnect_by_data(monitor_.get(), this);
}

// GDBus calls this before it reports the name as acquired, so bus_ is set when started runs.
void Service::exported(GDBusConnection* connection) {
    bus_ = connection;
}

// Starts the watching once the bus name is ours: a copy that did not get the name must not import
// the same files beside the one that did.
void Service::started() {
    action_subscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.Notifications", "org.freedesktop.Notifications", "ActionInvoked",
        "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, gpointer self) {
            guint32 id = 0;
            const char* action = nullptr;
            g_variant_get(parameters, "(u&s)", &id, &action);
            static_cast<Service*>(self)->action_invoked(id, action);
        },
        this, nullptr);

    monitor_.reset(g_volume_monitor_get());
    g_signal_connect(monitor_.get(), "mount-added",
                     G_CALLBACK(+[](GVolumeMonitor*, GMount* mount, gpointer self) {
                         static_cast<Service*>(self)->mount_added(mount);
                     }),
                     this);
    g_signal_connect(monitor_.get(), "mount-removed",
                     G_CALLBACK(+[](GVolumeMonitor*, GMount* mount, gpointer self) {
                         static_cast<Service*>(self)->mount_removed(mount);
                     }),
                     this);
    // Mounts already there give no signal, so they go through mount_added by hand. The list and
    // its references are ours to free.
    GList* mounts = g_volume_monitor_get_mounts(monitor_.get());
    for (GList* item = mounts; item; item = item->next)
        mount_added(G_MOUNT(item->data));
    g_list_free_full(mounts, g_object_unref);

    for (const std::string& path : settings_.folders)
        folders_.push_back({.path = path});
    for (WatchedFolder& folder : folders_)
        watch_folder(folder);
    review_lifetime();
}

void Service::quit() {
    // From here on queue drops new jobs and review_lifetime does nothing.
    quitting_ = true;
    jobs_.clear();
    if (running_) {
        // The copies made so far stay whole and named; the loop ends once the import has.
        if (running_->card_import)
            running_->card_import->progress.request_stop(0);
        else
            running_->progress->request_stop(0);
        return;
    }
    g_main_loop_quit(loop_);
}

// ---- Commands ----

void Service::use_installation(const Json& args) {
    // A request may name the installation to work with. An empty or unchanged name returns early,
    // so ordinary commands do not list the cards and folders again.
    const std::string instance = text_of(args, "instancePath");
    if (instance.empty() || settings_.installation == instance)
        return;
    settings_.installation = instance;
    save_settings();
    // The memories of the cards and folders are those of this installation's history.
    for (Card& card : cards_) {
        if (card.present)
            list_card(card);
    }
    for (WatchedFolder& folder : folders_) {
        if (!folder.missing)
            catch_up(folder);
    }
}

// Checks the request, switches installation if it names another, runs the command and answers. An
// invocation can be answered once only, as GDBus takes it with the answer; remove_card answers
// from its callback, so its branch returns without the common answer below.
void Service::call(const std::string& request, GDBusMethodInvocation* invocation) {
    auto parsed = parse_bounded_json(request);
    if (!parsed || !parsed->is_object() || !parsed->contains("command") ||
        !(*parsed)["command"].is_string())
        return answer(invocation, fail(_("The request is not a command.")));
    const std::string command = (*parsed)["command"].get<std::string>();
    Json args = parsed->value("args", Json::object());
    if (!args.is_object())
        return answer(invocation, fail(_("The command's arguments are not an object.")));
    // Before the command, so that import_card and the rest act on the installation the request
    // names.
    use_installation(args);

    Result<Json> result;
    if (command == "removable_cards") {
        result = removable_cards();
    } else if (command == "import_card") {
        result = import_card(text_of(args, "id"));
    } else if (command == "stop_card_import") {
        stop_card_import(text_of(args, "id"));
        result = Json(nullptr);
    } else if (command == "set_card_choice") {
        result = set_card_choice(text_of(args, "id"), text_of(args, "choice"));
    } else if (command == "remove_card") {
        // The extra reference keeps the invocation for the callback, which may run now, on a
        // refusal, or much later, when the unmount has finished.
        g_object_ref(invocation);
        remove_card(text_of(args, "id"), [invocation](Result<void> removed) {
            answer(invocation, removed ? Result<Json>(Json(nullptr)) : fail(removed.error()));
            g_object_unref(invocation);
        });
        review_lifetime();
        return;
    } else if (command == "watched_folders") {
        result = watched_folders();
    } else if (command == "save_watched_folders") {
        std::vector<std::string> paths;
        auto list = args.find("paths");
        if (list == args.end() || !list->is_array())
            return answer(invocation, fail(_("Choose the folders to watch.")));
        for (const auto& path : *list) {
            if (!path.is_string())
                return answer(invocation, fail(_("Choose the folders to watch.")));
            paths.push_back(path_from_lossless_text(path.get<std::string>()));
        }
        result = save_watched_folders(paths);
    } else {
        result = fail(tr_format(_("The background service has no command {command}."),
                                {{"command", command}}));
    }
    answer(invocation, result);
    review_lifetime();
}

// Keeps the service running for as long as the sender stays on the bus; when its name vanishes the
// entry goes and the lifetime is reviewed. A second attach from the same sender changes nothing.
void Service::attach(const char* sender) {
    if (!sender || attached_.contains(sender))
        return;
    attached_[sender] = g_bus_watch_name_on_connection(
        bus_, sender, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const char* name, gpointer self) {
            auto* service = static_cast<Service*>(self);
            if (auto it = service->attached_.find(name); it != service->attached_.end()) {
                g_bus_unwatch_name(it->second);
                service->attached_.erase(it);
            }
            service->review_lifetime();
        },
        this, nullptr);
    review_lifetime();
}

Result<Json> Service::removable_cards() {
    Json list = Json::array();
    for (const Card& card : cards_) {
        // A mount is shown once its DCIM folders were found.
        if (!card.listed)
            continue;
        auto choice = settings_.cards.find(card.id);
        // Built from the last listing, so asking reads nothing from the card. `new` counts the
        // files the history does not know; listed without an installation, it equals `total`.
        Json row = {{"id", card.id},
                    {"name", card.name},
                    {"path", lossless_path_text(card.root.native())},
                    {"new", card.fresh.size()},
                    {"total", card.total},
                    {"when_inserted",
                     choice != settings_.cards.end() ? choice->second.when_inserted : "ask"},
                    {"import", nullptr}};
        if (const auto& import = card.import) {
            Json report = import->progress.report();
            Json not_copied = Json::array();
            for (const std::string& path : import->not_copied)
                not_copied.push_back(lossless_path_text((card.root / path).native()));
            // While the import runs the live progress gives files_added; afterwards the figure
            // comes from the outcome that job_done stored.
            row["import"] = {{"state", import->state},
                             {"files_done", report.value("files_done", 0)},
                             {"files_total", report.value("files_total", 0)},
                             {"bytes_done", report.value("bytes_done", 0)},
                             {"bytes_total", report.value("bytes_total", 0)},
                             {"files_added", import->running ? report.value("files_added", 0)
                                                             : import->files_added},
                             {"message", import->message ? Json(*import->message) : Json(nullptr)},
                             {"not_copied", std::move(not_copied)}};
        }
        list.push_back(std::move(row));
    }
    return list;
}

// The pointer is for use at once: callbacks keep the id and look the card up again, as rows come
// and go in cards_.
Card* Service::card(const std::string& id) {
    auto it = std::ranges::find(cards_, id, &Card::id);
    return it == cards_.end() ? nullptr : &*it;
}

Result<Json> Service::import_card(const std::string& id) {
    Card* found = card(id);
    if (!found || !found->present || !found->listed)
        return fail(_("That card is no longer inserted."));
    if (!settings_.installation)
        return fail(_("Choose an installation before importing from a card."));
    if (!found->import || !found->import->running)
        start_card_import(*found);
    return Json(nullptr);
}

// A running import is only asked to stop and shows "stopping" until job_done sets its final state;
// one still waiting leaves the queue and is "stopped" at once. A finished import keeps its state,
// since no job is erased.
void Service::stop_card_import(const std::string& id) {
    Card* found = card(id);
    if (!found || !found->import)
        return;
    const auto import = found->import;
    if (import->running) {
        import->progress.request_stop(0);
        import->state = "stopping";
    } else if (std::erase_if(jobs_, [&](const auto& job) { return job->card_import == import; })) {
        import->state = "stopped";
    }
    changed();
}

Result<Json> Service::set_card_choice(const std::string& id, const std::string& choice) {
    if (!is_card_choice(choice))
        return fail(_("Choose \"ask\", \"import\" or \"nothing\" for a card."));
    Card* found = card(id);
    auto saved = settings_.cards.find(id);
    // A choice can be changed for a card that is not inserted, provided one was saved before.
    if (!found && saved == settings_.cards.end())
        return fail(_("That card is no longer inserted."));
    CardChoice& entry = settings_.cards[id];
    if (found)
        entry.name = found->name;
    entry.when_inserted = choice;
    save_settings();
    changed();
    return Json(nullptr);
}

// Unmounts or ejects the card, after its import has ended. `done` gets the result: at once on a
// refusal, otherwise from a later turn of the main loop.
void Service::remove_card(const std::string& id, Done done) {
    Card* found = card(id);
    if (!found || !found->present || !found->mount)
        return done(fail(_("That card is no longer inserted.")));
    // An import waiting for its turn is dropped; a running one is stopped first.
    if (found->import && !found->import->running)
        stop_card_import(id);
    if (found->import && found->import->running) {
        // Its import is stopped first; the copies made so far stay whole and named.
        found->import->progress.request_stop(0);
        found->import->state = "stopping";
        // Runs from job_done, when the import's thread has finished with the card. The card is
        // looked up again, and one pulled out meanwhile counts as removed.
        found->import->after.push_back([this, id, done](Result<void>) {
            if (Card* still = card(id); still && still->present && still->mount)
                unmount(*still, done);
            else
                done({});
        });
        changed();
        return;
    }
    unmount(*found, std::move(done));
}

// Starts the removal and returns; `finished` reports it. The row is not touched here:
// mount_removed deals with it when the volume monitor reports the mount gone.
void Service::unmount(Card& card, Done done) {
    struct Removal {
        Service* service;
        std::string name;
        Done done;
        // Kept because the finish call must be the partner of the call that started the removal.
        bool eject;
    };
    GMount* mount = card.mount.get();
    const bool eject = g_mount_can_eject(mount);
    auto* removal = new Removal{this, card.name, std::move(done), eject};
    auto finished = [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Removal> removal(static_cast<Removal*>(data));
        g_autoptr(GError) error = nullptr;
        GMount* mount = G_MOUNT(source);
        const bool ejected = removal->eject
                                 ? g_mount_eject_with_operation_finish(mount, result, &error)
                                 : g_mount_unmount_with_operation_finish(mount, result, &error);
        if (ejected) {
            removal->done({});
        } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_BUSY) ||
                   (error && std::strstr(error->message, "target is busy"))) {
            // The unmount helper (umount) says so in words rather than in a code.
            removal->done(fail(
                tr_format(_("{name} is still in use; close the files open on it and try again."),
                          {{"name", removal->name}})));
        } else {
            std::string why = error ? error->message : _("the system gave no reason");
            // The message below ends in its own full stop, so "Device is gone." first becomes
            // "Device is gone".
            while (!why.empty() && (why.back() == '.' || why.back() == '\n'))
                why.pop_back();
            removal->done(fail(tr_format(_("{name} could not be removed: {reason}."),
                                         {{"name", removal->name}, {"reason", why}})));
        }
        removal->service->review_lifetime();
    };
    if (eject)
        g_mount_eject_with_operation(mount, G_MOUNT_UNMOUNT_NONE, nullptr, nullptr, finished,
                                     removal);
    else
        g_mount_unmount_with_operation(mount, G_MOUNT_UNMOUNT_NONE, nullptr, nullptr, finished,
                                       removal);
}

Json Service::watched_folders() const {
    Json list = Json::array();
    for (const WatchedFolder& folder : folders_)
        list.push_back({{"path", lossless_path_text(folder.path)}, {"missing", folder.missing}});
    return list;
}

// Checks all the paths first and changes the watches only when none is refused, so a bad path
// leaves the old set as it was.
Result<Json> Service::save_watched_folders(const std::vector<std::string>& paths) {
    std::vector<std::string> chosen;
    for (std::string path : paths) {
        // /a/b// becomes /a/b, which lets the duplicate check below compare like with like; a lone
        // / is kept.
        while (path.size() > 1 && path.ends_with('/'))
            path.pop_back();
        if (!path.starts_with('/'))
            return fail(tr_format(_("{path} is not a full folder path."),
                                  {{"path", lossless_path_text(path)}}));
        if (std::ranges::find(chosen, path) != chosen.end())
            continue;
        // A folder already watched stays watched while it is missing; a new one must be there.
        if (!folder(path) && !is_folder(path))
            return fail(
                tr_format(_("There is no folder {path}."), {{"path", lossless_path_text(path)}}));
        chosen.push_back(path);
    }
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (std::ranges::find(chosen, it->path) == chosen.end()) {
            unwatch_folder(*it);
            it = folders_.erase(it);
        } else {
            ++it;
        }
    }
    for (const std::string& path : chosen) {
        if (!folder(path)) {
            folders_.push_back({.path = path});
            watch_folder(folders_.back());
        }
    }
    settings_.folders = chosen;
    save_settings();
    changed();
    return watched_folders();
}

// ---- Jobs ----

void Service::queue(std::unique_ptr<Job> job) {
    if (quitting_)
        return;
    jobs_.push_back(std::move(job));
    run_next();
}

// Starts the front job unless one is running, so at most one import copies at a time and the order
// of the queue is kept. It is called when a job is added and when one ends.
void Service::run_next() {
    if (running_ || jobs_.empty())
        return;
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = job.get();
    // Set before the thread starts, so stop_card_import and mount_removed treat the import as
    // running, no longer as waiting in jobs_.
    if (job->card_import)
        job->card_import->running = true;
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer self) {
            auto* service = static_cast<Service*>(self);
            GTask* task = G_TASK(result);
            // Ownership comes back from the task: its data was set without a free function, so
            // this pointer is what frees the job.
            std::unique_ptr<Job> job(static_cast<Job*>(g_task_get_task_data(task)));
            g_task_set_task_data(task, nullptr, nullptr);
            service->job_done(std::move(job));
        },
        this);
    g_task_set_task_data(task, job.release(), nullptr);
    g_task_run_in_thread(task, run_job);
    g_object_unref(task);
}

// Ends a job in the main loop. A card's import gets its final state and a card still there a new
// listing; a folder's count joins its burst. Whoever waits for the import is then told, and the
// next job starts.
void Service::job_done(std::unique_ptr<Job> job) {
    running_ = nullptr;
    if (job->kind == Job::Kind::card)
        job->card_import->running = false;
    // No notification and no next job: quit has been waiting for this one alone.
    if (quitting_) {
        g_main_loop_quit(loop_);
        return;
    }
    const SourceImportOutcome& outcome = job->outcome;
    if (job->kind == Job::Kind::card) {
        CardImport& import = *job->card_import;
        // Looked up by id, as the row may have gone or been replaced since; the shared report is
        // filled in either way.
        Card* found = card(job->key);
        import.files_added = outcome.added;
        import.not_copied = outcome.not_copied;
        // A card pulled out ends its reads with errors before its mount is gone from the list:
        // its root no longer opening as the card's file system tells the same. Opening asks the
        // file system itself, where a stat may be answered from what the kernel kept of a FUSE
        // card (a phone, a card through gvfs) whose process has already gone.
        if (found && !import.removed && !still_mounted(*found))
            import.removed = true;
        // A card that went away after its last file was copied lost nothing.
        if (outcome.not_copied.empty())
            import.removed = false;
        const std::string name = found ? found->name : job->key;
        if (import.removed) {
            import.state = "removed";
            const char* removed_early = _("{name} was removed before every file was copied.");
            import.message = tr_format(removed_early, {{ "name", name }});
            notify(*import.message, {}, nullptr);
        } else if (outcome.stopped) {
            import.state = "stopped";
        } else {
            import.state = "done";
            // The count of new files is right as soon as the import says it is done; the listing
            // that follows only confirms it.
            if (found)
                std::erase_if(found->fresh, [&](const SourceFile& file) {
                    return std::ranges::find(outcome.not_copied, file.path) ==
                           outcome.not_copied.end();
                });
            if (outcome.failure)
                import.message = *outcome.failure;
            else if (!outcome.errors.empty())
                import.message = outcome.errors.front();
        }
        if (!import.removed && !outcome.stopped && outcome.added > 0 && found) {
            const std::string id = found->id;
            notify(tr_format(ngettext("{n} photo or video from {name} is going into your archive",
                                      "{n} photos and videos from {name} are going into your "
                                      "archive",
                                      outcome.added),
                             {{"n", format_count(static_cast<long long>(outcome.added))},
                              {"name", name}}),
                   {{"remove", _("Safe to remove")}}, [this, id](const std::string& action) {
                       if (action != "remove")
                           return;
                       remove_card(id, [this](Result<void> removed) {
                           if (!removed)
                               notify(removed.error(), {}, nullptr);
                       });
                   });
        }
        if (found && found->present && !import.removed)
            list_card(*found);
        // Moved out first, so the list is empty before any callback runs. These are the removals
        // that remove_card put off until the import ended.
        auto after = std::move(import.after);
        for (auto& then : after)
            then({});
    } else {
        // Null when the user stopped watching the folder while its job ran; then there is no burst
        // to count or notify.
        WatchedFolder* watched = folder(job->key);
        if (watched) {
            watched->jobs--;
            watched->burst_added += outcome.added;
            // Before the check for settling files below: these hold the notification back until
            // they are dealt with too.
            for (const SourceFile& file : job->settling)
                file_changing(watched->path, file.path);
        }
        // A burst makes one notification, once its last file is in.
        const bool settling = std::ranges::any_of(
            settling_, [&](const auto& entry) { return entry.first.first == job->key; });
        // Say two jobs add 8 and 4 files: after the first, `jobs` is 1 and nothing is said; after
        // the second it is 0 and, with no file settling or ready, one notification tells of 12.
        if (watched && watched->jobs == 0 && !settling && !ready_.contains(job->key) &&
            watched->burst_added > 0) {
            const std::string name = fs::path(watched->path).filename().native();
            notify(tr_format(ngettext("{n} new file from {folder} is going into your archive",
                                      "{n} new files from {folder} are going into your archive",
                                      watched->burst_added),
                             {{"n", format_count(static_cast<long long>(watched->burst_added))},
                              {"folder", name}}),
                   {}, nullptr);
            watched->burst_added = 0;
        }
    }
    changed();
    run_next();
    review_lifetime();
}

// ---- Notifications ----

void Service::notify(const std::string& summary,
                     std::vector<std::pair<std::string, std::string>> actions,
                     std::function<void(const std::string& action)> on_action) {
    if (!bus_)
        return;
    GVariantBuilder action_list;
    g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
    // The list is flat: each action's key is followed by its label, and the key is what comes back
    // in ActionInvoked.
    for (const auto& [key, label] : actions) {
        g_variant_builder_add(&action_list, "s", key.c_str());
        g_variant_builder_add(&action_list, "s", label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string("org.tessary.Desktop"));
    using Action = std::function<void(const std::string&)>;
    auto* pending = new std::pair<Service*, Action>(this, std::move(on_action));
    // The call does not wait for its reply. 0 asks for a new notification rather than replacing
    // one, and -1 leaves its duration to the server.
    g_dbus_connection_call(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Tessary Desktop", 0u, "org.tessary.Desktop",
                      summary.c_str(), "", &action_list, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::pair<Service*, Action>> pending(
                static_cast<std::pair<Service*, Action>*>(data));
            // Without a notification server there is nobody to tell; the import goes on.
            g_autoptr(GVariant) reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (!reply || !pending->second)
                return;
            // The server's id is known only now; action_invoked finds the callback under it.
            guint32 id = 0;
            g_variant_get(reply, "(u)", &id);
            pending->first->notification_actions_[id] = std::move(pending->second);
        },
        pending);
}

// The signal can tell of other programs' notifications too, so an id that is not in the map is
// ignored.
void Service::action_invoked(std::uint32_t id, const std::string& action) {
    auto it = notification_actions_.find(id);
    if (it == notification_actions_.end())
        return;
    // Taken out of the map before it runs, so an action runs once and the callback may itself
    // notify.
    auto on_action = std::move(it->second);
    notification_actions_.erase(it);
    on_action(action);
    review_lifetime();
}

// ---- State ----

void Service::changed() {
    if (bus_)
        g_dbus_connection_emit_signal(bus_, nullptr, background_object_path, background_interface,
                                      "Changed", nullptr, nullptr);
}

void Service::save_settings() {
    // A failed write is logged and no more; the new settings stay in force for this run.
    if (auto saved = write_watching_settings(settings_); !saved)
        g_warning("%s", saved.error().c_str());
}

// True while there is something to wait for. A card saved as "import" counts even when not
// inserted, since its arrival must be noticed; "ask" does not count, so it alone does not keep the
// service running.
bool Service::keeps_running() const {
    if (!attached_.empty() || !settings_.folders.empty() || running_ || !jobs_.empty())
        return true;
    return std::ranges::any_of(
        settings_.cards, [](const auto& entry) { return entry.second.when_inserted == "import"; });
}

// Called after changes that may alter the answer of keeps_running. A reason to stay cancels a
// pending exit; otherwise the exit is set for five seconds from the first call that found none,
// and later calls do not push it back.
void Service::review_lifetime() {
    if (quitting_)
        return;
    if (keeps_running()) {
        if (exit_timer_)
            g_source_remove(std::exchange(exit_timer_, 0));
        return;
    }
    if (exit_timer_)
        return;
    exit_timer_ = g_timeout_add_seconds(
        exit_delay_seconds,
        [](gpointer self) {
            auto* service = static_cast<Service*>(self);
            // Cleared because the source ends by itself on return; the destructor would otherwise
            // remove an id no longer valid.
            service->exit_timer_ = 0;
            service->quit();
            return G_SOURCE_REMOVE;
        },
        this);
}

} // namespace tessary
