/*
 * Turns the watching settings into one JSON document and back. Reading checks each value by itself
 * and keeps the default for one of the wrong type, so a bad entry does not cost the good ones
 * beside it. Folder paths go through the lossless text form in both directions, because a path is
 * bytes while a JSON string is text. Nothing is kept between calls, and a save writes the whole
 * struct, so a caller changing one setting must start from the settings it read.
 */
#include "autoimport/watching_settings.hpp"
#include "common/i18n.hpp"

#include "common/json.hpp"
#include "common/lossless_path.hpp"
#include "common/private_folder.hpp"

namespace tessary {

bool is_card_choice(std::string_view choice) {
    return choice == "ask" || choice == "import" || choice == "nothing";
}

std::optional<fs::path> watching_settings_file() {
    auto config = user_config_folder();
    // A relative XDG_CONFIG_HOME is ignored: with "conf" there and HOME "/home/u", the file is
    // /home/u/.config/tessary-desktop/watching.json.
    if (!config)
        return std::nullopt;
    return *config / "tessary-desktop" / "watching.json";
}

WatchingSettings read_watching_settings() {
    WatchingSettings settings;
    auto file = watching_settings_file();
    if (!file)
        return settings;
    auto text = read_settings_file(*file);
    // The outer test catches a refused read (a link, an oversized file), the inner one a file that
    // does not exist.
    if (!text || !*text)
        return settings;
    auto document = parse_bounded_json(**text);
    if (!document || !document->is_object())
        return settings;
    // The null saved for an unset installation is no string, so it comes back as an empty
    // optional.
    if (auto it = document->find("installation"); it != document->end() && it->is_string())
        settings.installation = it->get<std::string>();
    if (auto it = document->find("folders"); it != document->end() && it->is_array()) {
        for (const auto& folder : *it) {
            if (folder.is_string())
                settings.folders.push_back(path_from_lossless_text(folder.get<std::string>()));
        }
    }
    if (auto it = document->find("cards"); it != document->end() && it->is_object()) {
        for (const auto& [id, card] : it->items()) {
            if (!card.is_object())
                continue;
            CardChoice choice;
            if (auto name = card.find("name"); name != card.end() && name->is_string())
                choice.name = name->get<std::string>();
            // An unknown word leaves "ask" in place, and the card keeps its name.
            if (auto when = card.find("when_inserted");
                when != card.end() && when->is_string() && is_card_choice(when->get<std::string>()))
                choice.when_inserted = when->get<std::string>();
            settings.cards.emplace(id, std::move(choice));
        }
    }
    return settings;
}

Result<void> write_watching_settings(const WatchingSettings& settings) {
    auto file = watching_settings_file();
    if (!file)
        return fail(
            _("Could not save the settings of cards and watched folders: the settings folder is "
              "unknown."));
    // The folder must exist first, as the atomic write creates its temporary file beside the
    // target.
    if (auto made = make_folder_private(file->parent_path().string()); !made)
        return fail(
            tr_format(_("Could not save the settings of cards and watched folders: {reason}"),
                      {{"reason", made.error()}}));
    Json document = Json::object();
    document["installation"] = settings.installation ? Json(*settings.installation) : Json(nullptr);
    Json folders = Json::array();
    for (const auto& folder : settings.folders)
        folders.push_back(lossless_path_text(folder));
    document["folders"] = std::move(folders);
    Json cards = Json::object();
    for (const auto& [id, card] : settings.cards)
        cards[id] = {{"name", card.name}, {"when_inserted", card.when_inserted}};
    document["cards"] = std::move(cards);
    // 0600 also narrows an existing file: one at 0644 is replaced by one at 0600.
    if (auto written = write_file_atomically(*file, document.dump(2) + "\n", 0600); !written)
        return fail(
            tr_format(_("Could not save the settings of cards and watched folders: {reason}"),
                      {{"reason", written.error()}}));
    return {};
}

} // namespace tessary
