// Camera cards: the mounts that GVolumeMonitor reports, those with a DCIM folder near their root.
#include "common/i18n.hpp"
#include "service.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace tessary {

namespace {

// The card's id: its file system's UUID where the system gives one, else its label and mount
// point.
std::string card_id(GMount* mount, const std::string& name, const std::string& root) {
    // A mount need not have a volume, nor a volume a UUID; either way the fallback below is used.
    // Saved choices are kept under this id, so a card with a UUID finds its choice again wherever
    // it is mounted.
    g_autoptr(GVolume) volume = g_mount_get_volume(mount);
    if (volume) {
        g_autofree char* uuid = g_volume_get_identifier(volume, G_VOLUME_IDENTIFIER_KIND_UUID);
        if (uuid && *uuid)
            return uuid;
    }
    // A card labelled CARD at /media/CARD becomes CARD@/media/CARD; mounted elsewhere it counts as
    // another card.
    return name + "@" + root;
}

// Request and result of one listing. list_card fills it with copies, so the thread touches no
// state of the service.
struct Listing {
    std::string id;
    fs::path root;
    std::string instance_path;
    std::vector<std::string> dcim;
    std::vector<SourceFile> fresh{};
    std::uint64_t total = 0;
    dev_t device = 0;
    bool first = false; // whether the DCIM folders are still to be found
};

void list_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* listing = static_cast<Listing*>(data);
    // The device number lets still_mounted tell later whether the root is still the card's own
    // file system. It stays 0 when the stat fails.
    struct stat root {};
    if (::stat(listing->root.c_str(), &root) == 0)
        listing->device = root.st_dev;
    if (listing->first)
        listing->dcim = find_dcim_folders(listing->root);
    std::vector<SourceFile> files = list_card_files(listing->root, listing->dcim);
    listing->total = files.size();
    // Without an installation there is no history to compare with, so every file counts as new.
    if (listing->instance_path.empty()) {
        listing->fresh = std::move(files);
    } else {
        auto fresh = new_files(listing->instance_path, card_source(listing->id), std::move(files));
        // A failed comparison gives an empty list, so card_inserted makes no offer rather than
        // calling old files new.
        listing->fresh = fresh ? std::move(*fresh) : std::vector<SourceFile>{};
    }
    g_task_return_boolean(task, TRUE);
}

} // namespace

// Adds a row for the mount and lists it in a thread. Whether it is a camera card is known only
// when card_listed gets the DCIM folders; until then removable_cards leaves the row out.
void Service::mount_added(GMount* mount) {
    g_autoptr(GFile) root = g_mount_get_root(mount);
    g_autofree char* path = g_file_get_path(root);
    if (!path || g_mount_is_shadowed(mount))
        return;
    g_autofree char* name = g_mount_get_name(mount);
    const std::string id = card_id(mount, name ? name : "", path);
    // A card inserted again starts afresh: its last import's report goes with its old row.
    std::erase_if(cards_, [&](const Card& card) { return card.id == id && !card.present; });
    if (card(id))
        return;
    Card fresh{.id = id, .name = name ? name : fs::path(path).filename().native(), .root = path};
    fresh.mount.reset(G_MOUNT(g_object_ref(mount)));
    cards_.push_back(std::move(fresh));
    list_card(cards_.back());
}

// Finds the card by its mount object and settles its import: a running one is asked to stop and is
// concluded in job_done, a waiting one is dropped and concluded here.
void Service::mount_removed(GMount* mount) {
    for (auto it = cards_.begin(); it != cards_.end(); ++it) {
        if (it->mount.get() != mount)
            continue;
        it->present = false;
        it->mount.reset();
        if (it->import && it->import->running) {
            // The rest of the files cannot be read any more; what was copied stays.
            it->import->removed = true;
            it->import->progress.request_stop(0);
        } else if (it->import && std::ranges::any_of(jobs_, [&](const auto& job) {
                       return job->card_import == it->import;
                   })) {
            // Dropped before it ran, the job never reaches job_done, so the state, the message and
            // the files not copied are filled in here.
            std::erase_if(jobs_, [&](const auto& job) { return job->card_import == it->import; });
            it->import->removed = true;
            it->import->state = "removed";
            it->import->message = tr_format(_("{name} was removed before every file was copied."),
                                            {{"name", it->name}});
            for (const SourceFile& file : it->fresh)
                it->import->not_copied.push_back(file.path);
        }
        // A card that leaves the report of an interrupted import keeps its row until it comes
        // back; any other card's row goes with it.
        if (!it->import || !it->import->removed)
            cards_.erase(it);
        changed();
        review_lifetime();
        return;
    }
}

void Service::list_card(Card& card) {
    auto* listing = new Listing{.id = card.id,
                                .root = card.root,
                                .instance_path = settings_.installation.value_or(""),
                                .dcim = card.dcim,
                                .first = !card.listed};
    // The callback runs in the main loop, where the rows may be changed. It moves the lists out
    // before the task, and the listing with it, is freed.
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer self) {
            auto* listing = static_cast<Listing*>(g_task_get_task_data(G_TASK(result)));
            static_cast<Service*>(self)->card_listed(listing->id, std::move(listing->dcim),
                                                     std::move(listing->fresh), listing->total,
                                                     listing->device);
        },
        this);
    g_task_set_task_data(task, listing, [](gpointer data) { delete static_cast<Listing*>(data); });
    g_task_run_in_thread(task, list_in_thread);
    g_object_unref(task);
}

void Service::card_listed(const std::string& id, std::vector<std::string> dcim,
                          std::vector<SourceFile> fresh, std::uint64_t total, dev_t device) {
    // The card may have been pulled out while it was being listed, so it is looked up again by id
    // and a late result is dropped.
    Card* found = card(id);
    if (!found || !found->present)
        return;
    if (dcim.empty()) {
        // No DCIM folder: not a card; the volume is left alone.
        std::erase_if(cards_, [&](const Card& card) { return card.id == id; });
        return;
    }
    found->dcim = std::move(dcim);
    found->fresh = std::move(fresh);
    found->total = total;
    found->device = device;
    found->listed = true;
    changed();
    // Relisting after an import finds `offered` set and does not ask again. Without an
    // installation it stays false, so the listing that use_installation starts makes the offer.
    if (!found->offered && settings_.installation)
        card_inserted(*found);
}

void Service::card_inserted(Card& card) {
    card.offered = true;
    if (card.fresh.empty())
        return;
    auto saved = settings_.cards.find(card.id);
    // A card with no saved choice asks; "nothing" matches neither branch below.
    const std::string choice = saved != settings_.cards.end() ? saved->second.when_inserted : "ask";
    if (choice == "import") {
        start_card_import(card);
    } else if (choice == "ask") {
        // The id is captured, not the card, as the row may be gone when the answer comes;
        // import_card looks it up again.
        const std::string id = card.id;
        const auto fresh = card.fresh.size();
        notify(tr_format(ngettext("{name}: {n} new photo or video",
                                  "{name}: {n} new photos and videos", fresh),
                         {{"name", card.name}, {"n", format_count(static_cast<long long>(fresh))}}),
               {{"import", _("Import")}, {"not-now", _("Not now")}},
               [this, id](const std::string& action) {
                   if (action == "import")
                       (void)import_card(id);
               });
    }
}

void Service::start_card_import(Card& card) {
    // A fresh report replaces the previous one. Card and job share it, so the row shows the
    // progress of the running job, and mount_removed can find a waiting job by it.
    card.import = std::make_shared<CardImport>();
    auto job = std::make_unique<Job>();
    job->kind = Job::Kind::card;
    job->key = card.id;
    job->instance_path = settings_.installation.value_or("");
    job->root = card.root;
    job->dcim = card.dcim;
    job->card_import = card.import;
    queue(std::move(job));
    changed();
}

} // namespace tessary
