// The background service: one process per user session that notices camera cards and watched
// folders and imports what is new into the Sink of the chosen installation, also while no window
// is open. Everything here runs on the main loop's thread; imports and the listings of cards run
// on worker threads (GTask) and hand their results back to it. Only GLib and GIO are used.
#pragma once

#include "autoimport/source_import.hpp"
#include "autoimport/watching_settings.hpp"
#include "common/gobject_ptr.hpp"
#include "common/json.hpp"
#include "sink/progress.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessary {

inline constexpr const char* background_bus_name = "org.tessary.Desktop.Background";
inline constexpr const char* background_object_path = "/org/tessary/Desktop/Background";
inline constexpr const char* background_interface = "org.tessary.Desktop.Background1";

using Done = std::function<void(Result<void>)>;

// One import of a card, from the moment it was asked for until the card's next insertion.
struct CardImport {
    StagingProgress progress;
    std::string state = "copying"; // copying, stopping, done, stopped, removed
    bool running = false;
    bool removed = false; // the card went away while it ran
    std::uint64_t files_added = 0;
    std::optional<std::string> message;
    std::vector<std::string> not_copied;
    std::vector<Done> after; // removals waiting for it to end
};

struct Card {
    std::string id, name;
    fs::path root;
    dev_t device = 0; // the root's file system, to tell the card from what is left after it
    GObjectPtr<GMount> mount{};
    std::vector<std::string> dcim{};
    std::vector<SourceFile> fresh{}; // the new files at the last listing
    std::uint64_t total = 0;
    bool listed = false;
    bool present = true;
    bool offered = false; // the insertion was acted on (offer, import)
    std::shared_ptr<CardImport> import{};
};

struct WatchedFolder {
    std::string path;
    bool missing = false;
    int parent_watch = -1; // while missing: the watch on the nearest folder above it
    std::uint64_t burst_added = 0;
    int jobs = 0; // imports queued or running
};

// What the worker thread is to do: import a card's new files, or a watched folder's files (the
// given ones, or all that are new when `files` is empty and `catch_up` is set).
struct Job {
    enum class Kind { card, folder } kind = Kind::card;
    std::string key; // card id or folder path
    std::string instance_path;
    fs::path root;
    std::vector<std::string> dcim;
    std::vector<SourceFile> files;
    bool catch_up = false;
    std::string below; // catch-up: only the folder at this path inside the watched one
    std::shared_ptr<CardImport> card_import;
    std::shared_ptr<StagingProgress> progress; // folders
    // Filled by the thread.
    SourceImportOutcome outcome;
    std::vector<SourceFile> settling; // catch-up: files changed too recently to be whole
};

class Service {
  public:
    explicit Service(GMainLoop* loop);
    ~Service();

    void exported(GDBusConnection* connection); // the object is on the bus
    void started();                             // the name is ours: start watching
    void quit();

    // The interface's methods.
    void call(const std::string& request, GDBusMethodInvocation* invocation);
    void attach(const char* sender);

    // The watched folders' inotify descriptor has events.
    void folder_events();
    // A second without change passed for the files that are settling.
    bool settle_tick();

  private:
    // Commands.
    Result<Json> removable_cards();
    Result<Json> import_card(const std::string& id);
    void stop_card_import(const std::string& id);
    Result<Json> set_card_choice(const std::string& id, const std::string& choice);
    void remove_card(const std::string& id, Done done);
    Json watched_folders() const;
    Result<Json> save_watched_folders(const std::vector<std::string>& paths);
    void use_installation(const Json& args);

    // Cards.
    void mount_added(GMount* mount);
    void mount_removed(GMount* mount);
    void list_card(Card& card);
    void card_listed(const std::string& id, std::vector<std::string> dcim,
                     std::vector<SourceFile> fresh, std::uint64_t total, dev_t device);
    void card_inserted(Card& card);
    void start_card_import(Card& card);
    void unmount(Card& card, Done done);
    Card* card(const std::string& id);

    // Watched folders.
    void watch_folder(WatchedFolder& folder);
    void unwatch_folder(WatchedFolder& folder);
    void watch_tree(const std::string& folder, const std::string& relative);
    void watch_parent(WatchedFolder& folder);
    void file_ready(const std::string& folder, const std::string& relative);
    void file_changing(const std::string& folder, const std::string& relative);
    void queue_ready_files();
    void catch_up(WatchedFolder& folder, const std::string& below = "");
    WatchedFolder* folder(const std::string& path);

    // Jobs, one at a time on a worker thread.
    void queue(std::unique_ptr<Job> job);
    void run_next();
    void job_done(std::unique_ptr<Job> job);

    // Notifications.
    void notify(const std::string& summary,
                std::vector<std::pair<std::string, std::string>> actions,
                std::function<void(const std::string& action)> on_action);
    void action_invoked(std::uint32_t id, const std::string& action);

    void changed();
    void save_settings();
    bool keeps_running() const;
    void review_lifetime();

    GMainLoop* loop_;
    GDBusConnection* bus_ = nullptr;
    GObjectPtr<GVolumeMonitor> monitor_;
    WatchingSettings settings_;
    std::vector<Card> cards_;
    std::vector<WatchedFolder> folders_;
    std::map<std::string, guint> attached_; // window's unique name -> its watch
    std::deque<std::unique_ptr<Job>> jobs_;
    Job* running_ = nullptr;
    bool quitting_ = false;
    guint exit_timer_ = 0;
    guint action_subscription_ = 0;
    std::map<std::uint32_t, std::function<void(const std::string&)>> notification_actions_;

    int inotify_ = -1;
    guint inotify_source_ = 0;
    std::map<int, std::pair<std::string, std::string>> watches_; // wd -> (folder, relative dir)
    struct Settling {
        std::uint64_t size = 0;
        std::int64_t modified_ns = 0;
        bool changed = true; // changed since the last tick
    };
    std::map<std::pair<std::string, std::string>, Settling> settling_;
    std::map<std::string, std::set<std::string>> ready_; // folder -> files whole and waiting
    guint settle_timer_ = 0;
    guint ready_timer_ = 0;
};

} // namespace tessary
