// Page commands of the settings subsystem: the saved portal address and its other addresses,
// installation discovery and the portal certificates the user decides to trust.
#include "settings/commands.hpp"
#include "settings/certificates.hpp"
#include "settings/installations.hpp"
#include "settings/portal_address.hpp"
#include "settings/portal_addresses.hpp"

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
    // The plain list by default; with withWarnings, {"addresses": [...], "warnings": [...]} so
    // that the page can say what in the file was left out.
    table.push_back({"portal_addresses",
                     {{"withWarnings", decode_flag, true}},
                     CommandThread::serial,
                     [](const Json& args, AppContext&) -> Result<Json> {
                         PortalAddressList list = read_portal_addresses();
                         if (!args.value("withWarnings", false))
                             return Json(list.addresses);
                         return Json{{"addresses", list.addresses}, {"warnings", list.warnings}};
                     }});
    table.push_back({"save_portal_addresses",
                     {{"urls", decode_text_list}},
                     CommandThread::serial,
                     [](const Json& args, AppContext&) -> Result<Json> {
                         auto saved =
                             save_portal_addresses(args["urls"].get<std::vector<std::string>>());
                         if (!saved)
                             return fail(saved.error());
                         return Json(*saved);
                     }});
    // Talks to the portal over the network for up to 10 seconds, so it runs on a worker of its own
    // and never holds the commands queued behind it.
    table.push_back({"portal_certificate",
                     {{"url", decode_text}},
                     CommandThread::async,
                     [](const Json& args, AppContext&) -> Result<Json> {
                         return describe_portal_certificate(args["url"].get<std::string>());
                     }});
}

} // namespace tessary
