// Registers this subsystem's page commands with their bodies: the Sink status (on a thread of its
// own, its worker runs shared), background processing, opening the Sink, staging dropped files (on
// the background thread, so the other commands keep being answered meanwhile), its progress and
// stopping it.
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

std::size_t stagings_waiting(AppContext& app) {
    return app.background_waiting ? app.background_waiting() : 0;
}

// One staging, reported in the application's staging progress from start to end.
Result<Json> run_staging(const Json& args, AppContext& app) {
    auto& progress = app.state<StagingProgress>();
    progress.enter();
    struct Leave {
        StagingProgress& progress;
        AppContext& app;
        ~Leave() { progress.leave(stagings_waiting(app)); }
    } leave{progress, app};
    return stage_sink_files(text_arg(args, "instancePath"), dropped_paths(args),
                            Placement::automatic, &progress, known_content(args));
}

} // namespace

void stop_stagings(AppContext& app) {
    app.state<StagingProgress>().request_stop(stagings_waiting(app));
}

void register_sink_commands(CommandTable& table) {
    // On a thread of its own, so a slow worker holds neither the other commands nor the callers
    // that ask meanwhile: those share the next run (StatusRuns) rather than queue one each.
    table.push_back({"sink_status",
                     {{"instancePath", decode_text}},
                     CommandThread::async,
                     [](const Json& args, AppContext& app) {
                         return sink_status(text_arg(args, "instancePath"),
                                            app.state<StatusRuns>());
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
                     CommandThread::background,
                     run_staging});
    table.push_back({"staging_progress",
                     {},
                     CommandThread::serial,
                     [](const Json&, AppContext& app) -> Result<Json> {
                         return app.state<StagingProgress>().report();
                     }});
    table.push_back({"stop_staging",
                     {},
                     CommandThread::serial,
                     [](const Json&, AppContext& app) -> Result<Json> {
                         stop_stagings(app);
                         return Json(nullptr);
                     }});
    table.push_back({"process_sink",
                     {{"instancePath", decode_text}},
                     CommandThread::serial,
                     [](const Json& args, AppContext&) {
                         return answer_null(process_sink(text_arg(args, "instancePath")));
                     }});
}

} // namespace tessary
