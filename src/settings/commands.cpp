// Page commands of the settings subsystem: the saved portal address and installation discovery.
#include "settings/commands.hpp"
#include "settings/installations.hpp"
#include "settings/portal_address.hpp"

namespace tessary {

void register_settings_commands(CommandTable& table) {
    table.push_back({"discover_local_instances",
                     {},
                     CommandThread::serial,
                     [](const Json&, AppContext&) -> Result<Json> {
                         Json list = Json::array();
                         for (const auto& instance : discover_local_instances())
                             list.push_back(to_json(instance));
                         return list;
                     }});
    table.push_back(
        {"target_url", {}, CommandThread::serial, [](const Json&, AppContext&) -> Result<Json> {
             auto address = target_url();
             return address ? Json(*address) : Json(nullptr);
         }});
    table.push_back({"save_target_url",
                     {{"url", decode_text}},
                     CommandThread::serial,
                     [](const Json& args, AppContext&) -> Result<Json> {
                         return save_target_url(args["url"].get<std::string>());
                     }});
    table.push_back({"forget_instance",
                     {},
                     CommandThread::serial,
                     [](const Json&, AppContext&) -> Result<Json> {
                         if (auto forgotten = forget_instance(); !forgotten)
                             return fail(forgotten.error());
                         return nullptr;
                     }});
}

} // namespace tessary
