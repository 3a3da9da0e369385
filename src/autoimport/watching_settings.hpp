// The background service's settings: which installation automatic imports go into, the watched
// folders and what to do when each known card is inserted. One small JSON file,
// "$XDG_CONFIG_HOME/tessary-desktop/watching.json", in the application's private settings folder,
// written atomically and read with the bounded settings reader:
//   {"installation": PATH-or-null, "folders": [PATH...],
//    "cards": {ID: {"name": TEXT, "when_inserted": "ask"|"import"|"nothing"}}}
#pragma once

#include "common/fs.hpp"
#include "common/result.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

struct CardChoice {
    std::string name;
    std::string when_inserted = "ask";
};

struct WatchingSettings {
    std::optional<std::string> installation;
    std::vector<std::string> folders; // byte strings
    std::map<std::string, CardChoice> cards;
};

// Whether `choice` is one of "ask", "import" and "nothing".
bool is_card_choice(std::string_view choice);

std::optional<fs::path> watching_settings_file();

// The settings as saved; defaults when there is no file. A file that cannot be read or is not
// such an object answers the defaults too: the service then starts as on a first run, and the
// next save replaces the file.
WatchingSettings read_watching_settings();

// Saves the settings (the folder is made private to the user); fails with one sentence.
Result<void> write_watching_settings(const WatchingSettings& settings);

} // namespace tessary
