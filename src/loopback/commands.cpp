// Page commands of the loopback subsystem: the bundled demo and an installation's local portal.
#include "loopback/commands.hpp"

#include "commands/app_context.hpp"
#include "loopback/demo.hpp"
#include "loopback/local_portal.hpp"

namespace tessary {

// Adds both commands to the table. The handlers capture nothing: each gets its server state from
// the AppContext passed with the call, so registration needs no running application.
void register_loopback_commands(CommandTable& table) {
    table.push_back(
        {"start_demo", {}, CommandThread::serial, [](const Json&, AppContext& app) -> Result<Json> {
             return start_demo(app.state<DemoServers>(), app.resource_folder);
         }});
    table.push_back({"start_local_portal",
                     {{"instancePath", decode_text}},
                     CommandThread::serial,
                     [](const Json& args, AppContext& app) -> Result<Json> {
                         // The key must match the one declared with decode_text above, and its
                         // value must be a string here.
                         return start_local_portal(app.state<LocalPortals>(),
                                                   args["instancePath"].get<std::string>());
                     }});
}

} // namespace tessary
