/*
 * Checks the wizard's setup request and has the installation's own tool carry it out. One table of
 * fields drives the decoding: it gives each key's type, whether it is required, and the order in
 * which missing keys are reported. Completion then sends the decoded request to the tool as JSON,
 * checks the shape of the JSON that comes back, confirms the installation it names and saves the
 * portal address. Failures up to that confirmation end the setup with an error; later ones only
 * add warnings to the result.
 */
#include "setup/setup.hpp"
#include "common/i18n.hpp"

#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "settings/installations.hpp"
#include "settings/portal_address.hpp"

#include <array>
#include <string>

namespace tessary {
namespace {

enum class FieldType { text, text_list, flag };

struct Field {
    const char* key;
    FieldType type;
    bool required;
};

// The size is written out: an extra entry fails to compile, but a missing one would leave a last
// Field with a null key, which the loops below would compare as a C string.
constexpr std::array<Field, 17> setup_fields{{
    {"instancePath", FieldType::text, true},
    {"serverHost", FieldType::text, true},
    {"serverUser", FieldType::text, true},
    {"siteUrl", FieldType::text, true},
    {"archiveRoot", FieldType::text, true},
    {"recommendedApps", FieldType::text_list, true},
    {"adminUser", FieldType::text, true},
    {"adminEmail", FieldType::text, true},
    {"adminPassword", FieldType::text, false},
    {"domain", FieldType::text, false},
    {"acmeMode", FieldType::text, false},
    {"dnsProvider", FieldType::text, false},
    {"dnsEnv", FieldType::text, false},
    {"wgEnabled", FieldType::flag, false},
    {"wgPort", FieldType::text, false},
    {"wgEndpoint", FieldType::text, false},
    {"localOnly", FieldType::flag, false},
}};

// Gives true for wgEnabled, false for localOnly and "" for text. The one list field is required
// and never gets here; an optional list would need a default of its own, since "" is not a list.
Json default_value(const Field& field) {
    if (field.type == FieldType::flag)
        return std::string_view(field.key) == "wgEnabled";
    return "";
}

Result<Json> check_type(const Field& field, const Json& value) {
    switch (field.type) {
    case FieldType::text:
        return decode_text(value);
    case FieldType::text_list:
        return decode_text_list(value);
    case FieldType::flag:
        break;
    }
    // Only flags get this far. Numbers and strings are not converted, so 1 and "true" are both
    // refused.
    if (!value.is_boolean())
        return fail("invalid type: " + describe_json_type(value) + ", expected a boolean");
    return value;
}

// N_ only marks the text for translation; the lookup happens where complete_setup wraps it in _().
constexpr const char* unreadable_answer = N_("The Tessary setup returned an unreadable answer.");

// The most kept of the tool's streams: an answer is a few short texts, so a longer one (which
// no longer parses once cut) is unreadable; a runaway stream is still drained.
constexpr std::size_t answer_limit = 1024 * 1024;
// A cut at a byte count can split a UTF-8 character, one reason the error text is passed through
// utf8_lossy before it is shown.
constexpr std::size_t message_limit = 64 * 1024;

// An empty array passes, so a setup without warnings is a valid answer.
bool is_text_list(const Json& value) {
    if (!value.is_array())
        return false;
    for (const auto& item : value) {
        if (!item.is_string())
            return false;
    }
    return true;
}

// The tool's answer as a SetupResult with its keys in order, or nullopt when it is not one.
std::optional<Json> read_setup_result(const std::string& out) {
    Json answer = Json::parse(out, nullptr, false);
    if (!answer.is_object())
        return std::nullopt;
    // contains() comes first because operator[] on a non-const object would insert the missing key
    // as null.
    auto text = [&](const char* key) { return answer.contains(key) && answer[key].is_string(); };
    if (!text("url") || !text("instancePath") || !answer.contains("warnings") ||
        !is_text_list(answer["warnings"]) || !answer.contains("adminCredentials"))
        return std::nullopt;
    const Json& credentials = answer["adminCredentials"];
    Json result = Json::object();
    result["url"] = answer["url"];
    result["instancePath"] = answer["instancePath"];
    result["warnings"] = answer["warnings"];
    // The key must be present, but null is accepted as "no credentials". An object lacking either
    // text makes the whole answer unreadable.
    if (credentials.is_null()) {
        result["adminCredentials"] = nullptr;
    } else if (credentials.is_object() && credentials.contains("username") &&
               credentials["username"].is_string() && credentials.contains("password") &&
               credentials["password"].is_string()) {
        result["adminCredentials"] = Json::object(
            {{"username", credentials["username"]}, {"password", credentials["password"]}});
    } else {
        return std::nullopt;
    }
    return result;
}

} // namespace

Result<Json> decode_setup_request(const Json& value) {
    if (!value.is_object())
        return fail("invalid type: " + describe_json_type(value) +
                    ", expected struct SetupRequest");
    // Like a derived deserializer: keys are checked in the order they arrive, then missing
    // required keys are named in declaration order.
    for (const auto& [key, item] : value.items()) {
        // An unknown key matches no field, so its value is not checked at all.
        for (const Field& field : setup_fields) {
            if (key != field.key)
                continue;
            // The decoded value serves only as a check; the second pass copies the original. Since
            // types come first, {"wgPort": 51820} is refused for its integer and not for the
            // missing instancePath.
            if (auto typed = check_type(field, item); !typed)
                return fail(typed.error());
        }
    }
    Json request = Json::object();
    for (const Field& field : setup_fields) {
        if (value.contains(field.key))
            request[field.key] = value[field.key];
        else if (field.required)
            return fail(std::string("missing field `") + field.key + "`");
        else
            request[field.key] = default_value(field);
    }
    return request;
}

Result<Json> complete_setup(const Json& request) {
    auto folder = expand_installation_path(request["instancePath"].get<std::string>());
    if (!folder)
        return fail(folder.error());
    // The message below shows the expanded path, while the request, the working directory and the
    // tool's path all use the canonical one, so they agree on the folder.
    auto canonical = canonical_path(*folder);
    if (!canonical || !is_installation(*canonical))
        return fail(tr_format(_("There is no Tessary installation in {folder} yet. Install Tessary "
                                "there from a terminal first, then finish setup here."),
                              {{"folder", path_text(*folder)}}));

    Json tool_request = request;
    tool_request["instancePath"] = path_text(*canonical);
    const fs::path tool = *canonical / "bin/tessary";
    ProcessSpec launch{.program = tool,
                       .args = {"setup", "--json"},
                       .working_dir = *canonical,
                       .stdin_data = tool_request.dump()};
    launch.out_limit = answer_limit;
    launch.err_limit = message_limit;
    auto output = run_process(launch);
    if (!output)
        return fail(tr_format(_("Could not start {tool}: {reason}"),
                              {{"tool", path_text(tool)}, {"reason", output.error()}}));
    if (output->exit_code != 0) {
        std::string message = utf8_lossy(output->err);
        // This is a view into message, which must outlive it; the return below copies the text.
        std::string_view trimmed = trim_white_space(message);
        // An error stream of only white space, such as a lone newline, would give an empty
        // message, so a general one takes its place.
        if (trimmed.empty())
            return fail(tr_format(_("{tool} stopped before Tessary was ready."),
                                  {{"tool", path_text(tool)}}));
        return fail(std::string(trimmed));
    }

    auto result = read_setup_result(output->out);
    if (!result)
        return fail(_(unreadable_answer));
    // Checks the path the tool reported, which may differ from the one requested. The resolved
    // value itself is not used.
    if (auto ready = resolve_installation((*result)["instancePath"].get<std::string>()); !ready)
        return fail(ready.error());
    // This has to be a copy: the result's url is blanked before the warning quotes the address, so
    // a reference would quote an empty text.
    const std::string url = (*result)["url"].get<std::string>();
    // The installation has changed by now, so neither an address Tessary cannot use nor a
    // failed save fails the setup; each becomes one more warning.
    if (!url.empty()) {
        auto address = normalize_portal_url(url);
        if (!address) {
            (*result)["url"] = "";
            (*result)["warnings"].push_back(tr_format(
                _("The setup reported an address Tessary cannot use: {url}"), {{"url", url}}));
        } else {
            (*result)["url"] = *address;
            // The normalised address stays in the result even when saving it fails.
            if (auto saved = save_target_url(*address); !saved)
                (*result)["warnings"].push_back(saved.error());
        }
    }
    return *result;
}

} // namespace tessary
