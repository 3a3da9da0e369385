// Registers this subsystem's page commands with their bodies: the Sink status, background
// processing, opening the Sink and staging dropped files.
#include "sink/commands.hpp"

#include "sink/stage.hpp"
#include "sink/worker.hpp"

#include "common/lossless_path.hpp"

namespace tessary {

namespace {

std::string text_arg(const Json& args, const char* key) {
    return args[key].get<std::string>();
}

// Dropped paths arrive in the page's text form; a path that is not UTF-8 comes as a file URI.
std::vector<std::string> dropped_paths(const Json& args) {
    std::vector<std::string> paths;
    for (const auto& text : args["paths"])
        paths.push_back(path_from_lossless_text(text.get<std::string>()));
    return paths;
}

// "Add them anyway" stages files whose content was already added.
KnownContent known_content(const Json& args) {
    return args.value("addAnyway", false) ? KnownContent::add_anyway : KnownContent::skip;
}

Result<Json> answer_null(Result<void> outcome) {
    if (!outcome)
        return fail(outcome.error());
    return Json(nullptr);
}

} // namespace

void register_sink_commands(CommandTable& table) {
    table.push_back({"sink_status",
                     {{"instancePath", decode_text}},
                     CommandThread::serial,
                     [](const Json& args, AppContext&) {
                         return sink_status(text_arg(args, "instancePath"));
                     }});
    table.push_back({"open_sink",
                     {{"instancePath", decode_text}},
                     CommandThread::serial,
                     [](const Json& args, AppContext&) {
                         return answer_null(open_sink(text_arg(args, "instancePath")));
                     }});
    table.push_back({"stage_sink_files",
                     {{"instancePath", decode_text},
                      {"paths", decode_text_list},
                      {"addAnyway", decode_flag, true}},
                     CommandThread::serial,
                     [](const Json& args, AppContext&) {
                         return stage_sink_files(text_arg(args, "instancePath"),
                                                 dropped_paths(args), Placement::automatic, nullptr,
                                                 known_content(args));
                     }});
    table.push_back({"process_sink",
                     {{"instancePath", decode_text}},
                     CommandThread::serial,
                     [](const Json& args, AppContext&) {
                         return answer_null(process_sink(text_arg(args, "instancePath")));
                     }});
}

} // namespace tessary
