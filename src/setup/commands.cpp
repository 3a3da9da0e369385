// Registers this subsystem's page commands with their bodies: the home server check, the
// recommended apps and the setup completion.
#include "setup/commands.hpp"

#include "setup/server_check.hpp"
#include "setup/setup.hpp"

namespace tessary {

// Each entry ties a page command's name to its argument names and decoders, its thread and its
// body. A body looks its arguments up by the same names and reads them without checking, so a name
// changed in one place must change in the other.
void register_setup_commands(CommandTable& table) {
    table.push_back({"check_server_connection",
                     {{"serverHost", decode_text}, {"serverUser", decode_text}},
                     CommandThread::serial,
                     [](const Json& args, AppContext&) -> Result<Json> {
                         auto checked =
                             check_server_connection(args["serverHost"].get<std::string>(),
                                                     args["serverUser"].get<std::string>());
                         if (!checked)
                             return fail(checked.error());
                         // Success carries no data, so the empty Result becomes a JSON null for
                         // the page.
                         return Json(nullptr);
                     }});
    table.push_back({"recommended_apps",
                     {{"instancePath", decode_text}},
                     CommandThread::serial,
                     [](const Json& args, AppContext&) {
                         return recommended_apps(args["instancePath"].get<std::string>());
                     }});
    // The whole "request" argument goes through decode_setup_request, so complete_setup can read
    // keys the page left out.
    table.push_back(
        {"complete_setup",
         {{"request", decode_setup_request}},
         CommandThread::serial,
         [](const Json& args, AppContext&) { return complete_setup(args["request"]); }});
}

} // namespace tessary
