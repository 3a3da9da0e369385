/*
 * Carries a request from command name to answer text: dispatch finds the command, decodes its
 * arguments and runs the body, and encode_answer wraps the outcome. Expected failures travel as
 * Result errors, while exceptions end in dispatch.
 */
#include "commands/command_table.hpp"
#include "common/i18n.hpp"

#include "commands/app_context.hpp"

#include <algorithm>
#include <exception>

namespace tessary {

const Command* find_command(const CommandTable& table, std::string_view name) {
    // The first match wins if a name occurs twice. The pointer leads into the table, so it holds
    // only while the table is unchanged.
    auto found = std::ranges::find(table, name, &Command::name);
    return found == table.end() ? nullptr : &*found;
}

Result<Json> decode_arguments(const Command& command, const Json& args) {
    Json decoded = Json::object();
    for (const auto& argument : command.args) {
        auto refuse = [&](const std::string& error) {
            return fail("invalid args `" + argument.key + "` for command `" + command.name +
                        "`: " + error);
        };
        // Only an object can leave an optional key out; arguments of another type are refused
        // below. A key present with null still goes to its decoder.
        if (args.is_object() && !args.contains(argument.key) && argument.optional)
            continue;
        if (!args.is_object() || !args.contains(argument.key))
            return refuse("command " + command.name + " missing required key " + argument.key);
        auto value = argument.decode(args[argument.key]);
        if (!value)
            return refuse(value.error());
        // Keys the command does not declare are never copied, so the body does not see them.
        decoded[argument.key] = std::move(*value);
    }
    return decoded;
}

Result<Json> dispatch(const CommandTable& table, std::string_view name, const Json& args,
                      AppContext& app) {
    const Command* command = find_command(table, name);
    if (!command)
        return fail("Command " + std::string(name) + " not found");
    try {
        auto decoded = decode_arguments(*command, args);
        if (!decoded)
            return decoded;
        return command->body(*decoded, app);
    } catch (const std::exception& error) {
        return fail(_("The command failed unexpectedly: ") + std::string(error.what()));
    } catch (...) {
        return fail(_("The command failed unexpectedly."));
    }
}

std::string encode_answer(const Result<Json>& answer, const Json* id) {
    Json envelope = Json::object();
    if (id)
        envelope["id"] = *id;
    // A null result still counts as success: {"id":7,"ok":null}.
    if (answer)
        envelope["ok"] = *answer;
    else
        envelope["error"] = answer.error();
    // Replace rather than throw on invalid UTF-8 that slipped into a worker's answer or a path.
    return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace tessary
