// The command surface: one table of named commands, each with its argument keys (decoded in table
// order) and its body. The dispatcher keeps no state between requests and answers each request
// exactly once, with the body's result or one user-facing sentence.
#pragma once

#include "common/json.hpp"
#include "common/result.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

class AppContext;

// Decodes one present argument value. On a type mismatch the error is the JSON reader's
// description of it, which the dispatcher wraps in the invalid-arguments sentence.
using ArgDecoder = Result<Json> (*)(const Json& value);

struct ArgSpec {
    std::string key;
    ArgDecoder decode;
    // An optional key may be left out of the request; the body then finds it missing.
    bool optional = false;
};

enum class CommandThread {
    serial, // one command at a time in arrival order, each after the one before it answered;
            // the desktop shell runs these on its command thread, never on the UI thread
    async, // runs on a worker thread of its own; window work is handed to the UI thread by the host
    background, // long work (copying files): one at a time in arrival order on a queue of its
                // own beside the command thread, so the commands there keep being answered
};

// Receives the decoded arguments as one object keyed like the request.
using CommandBody = std::function<Result<Json>(const Json& args, AppContext& app)>;

struct Command {
    std::string name;
    std::vector<ArgSpec> args;
    CommandThread thread = CommandThread::serial;
    CommandBody body;
};

using CommandTable = std::vector<Command>;

const Command* find_command(const CommandTable& table, std::string_view name);

// Decodes `args` for `command` in table order; the first failing key decides the refusal text.
Result<Json> decode_arguments(const Command& command, const Json& args);

// Looks the command up, decodes its arguments and runs its body on the calling thread.
// Callers that honour CommandThread::async (the desktop shell) run this on a worker thread.
// An exception leaving the body is answered as "The command failed unexpectedly: {what}", so one
// faulty request never ends the process and the next request is served.
Result<Json> dispatch(const CommandTable& table, std::string_view name, const Json& args,
                      AppContext& app);

// The answer envelope the bridge and the headless runner send: {"ok":...} or {"error":"..."}, with
// the request's "id" beside it when the request carried one.
std::string encode_answer(const Result<Json>& answer, const Json* id = nullptr);

} // namespace tessary
