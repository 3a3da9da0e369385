// A reading runs in GIO's thread pool and hands its list back to the UI thread's main loop. A
// change seen while a reading runs asks for one more reading after it, so a burst of changes (a
// save writes a temporary file and renames it) costs at most two.
#include "app/desktop/gtk/portal_address_book.hpp"

#include "common/gobject_ptr.hpp"
#include "settings/portal_addresses.hpp"

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace tessary::gtk {

namespace {

using AddressList = std::vector<std::string>;

struct Book {
    AddressList known;
    bool reading = false;    // a reading is under way on a worker thread
    bool read_again = false; // something changed while it ran
    GObjectPtr<GFileMonitor> monitor;
};

// UI thread only. Never destroyed: a reading may still come back while the process ends.
Book& book() {
    static Book& state = *new Book;
    return state;
}

void read_on_worker(GTask* task, gpointer, gpointer, GCancellable*) {
    g_task_return_pointer(task, new AddressList(portal_addresses()),
                          [](gpointer list) { delete static_cast<AddressList*>(list); });
}

void start_reading();

void on_read(GObject*, GAsyncResult* result, gpointer) {
    std::unique_ptr<AddressList> list(
        static_cast<AddressList*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
    Book& state = book();
    state.reading = false;
    if (list)
        state.known = std::move(*list);
    if (std::exchange(state.read_again, false))
        start_reading();
}

void start_reading() {
    Book& state = book();
    if (state.reading) {
        state.read_again = true;
        return;
    }
    state.reading = true;
    g_autoptr(GTask) task = g_task_new(nullptr, nullptr, on_read, nullptr);
    g_task_run_in_thread(task, read_on_worker);
}

void on_folder_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer) {
    start_reading();
}

} // namespace

void watch_portal_address_files() {
    Book& state = book();
    if (state.monitor)
        return;
    // The folder rather than the files: a save renames a new file into place. A folder that does
    // not exist yet is watched for once it does.
    if (auto file = portal_addresses_path()) {
        g_autoptr(GFile) folder = g_file_new_for_path(file->parent_path().c_str());
        state.monitor.reset(
            g_file_monitor_directory(folder, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr));
        if (state.monitor)
            g_signal_connect(state.monitor.get(), "changed", G_CALLBACK(on_folder_changed),
                             nullptr);
    }
    start_reading();
}

const std::vector<std::string>& known_portal_addresses() {
    return book().known;
}

} // namespace tessary::gtk
