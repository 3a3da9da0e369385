/*
 * Checks the assembled command table: no name appears twice, each command has a body to run, and a
 * fixed set of names is there. Failures print the name concerned.
 */
#include "app/all_commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessary {
namespace {

TEST(CommandTable, RegistersEachCommandOnce) {
    const auto table = build_command_table();
    std::set<std::string> names;
    for (const auto& command : table) {
        // insert reports false for a name already in the set, which is how a duplicate shows.
        EXPECT_TRUE(names.insert(command.name).second) << command.name;
        EXPECT_TRUE(command.body) << command.name;
    }
    // These names are a minimum: a command outside the list passes, but removing or renaming a
    // listed one fails here.
    for (const char* name : {"host_os",
                             "target_url",
                             "save_target_url",
                             "forget_instance",
                             "discover_local_instances",
                             "portal_certificate",
                             "trust_portal_certificate",
                             "portal_addresses",
                             "save_portal_addresses",
                             "removable_cards",
                             "import_card",
                             "stop_card_import",
                             "set_card_choice",
                             "remove_card",
                             "watched_folders",
                             "save_watched_folders",
                             "start_at_login",
                             "set_start_at_login",
                             "choose_folder",
                             "quit"})
        EXPECT_TRUE(names.contains(name)) << name;
}

} // namespace
} // namespace tessary
