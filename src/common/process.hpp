// Child processes. Waited-for calls run with standard input closed (or fed from memory) and both
// outputs captured concurrently, so a child that writes a lot to both streams never blocks. They
// end when the program itself ends: a background child it leaves behind, still holding the output
// pipes, does not hold the caller.
// Background starts are released at once and never leave a zombie behind: the child is started by
// a short-lived intermediate process, so init adopts it.
// No descriptor of this process leaks into a child beyond the three standard streams.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

struct ProcessSpec {
    // An absolute or relative path, or a bare name looked up on PATH.
    std::filesystem::path program{};
    std::vector<std::string> args{}; // after argv[0], which is the program as given
    std::optional<std::filesystem::path> working_dir{};
    // Bytes written to the child's standard input by run_process; without them the child reads
    // /dev/null. A background child inherits this process's standard input.
    std::optional<std::string> stdin_data{};
    // run_process keeps at most this many bytes of each output; the rest is still read (so the
    // child never blocks on a full pipe) but dropped. Guards memory against runaway output.
    std::size_t out_limit = SIZE_MAX;
    std::size_t err_limit = SIZE_MAX;
};

struct ProcessOutput {
    int exit_code = 0; // 128 + signal number when the child was killed by a signal
    std::string out;
    std::string err;
};

// Runs the program and waits for it to end. Fails with the system's description of the error
// (for example "No such file or directory") when the program cannot be started.
Result<ProcessOutput> run_process(const ProcessSpec& launch);

// Where a background child's standard streams go: a descriptor that the child receives as its
// stream, or -1 to inherit this process's stream.
struct DetachedStreams {
    int out = -1;
    int err = -1;
};

// Starts the program in the background and forgets it. Fails with the system's description when
// the program cannot be started (exec errors included).
Result<void> start_detached(const ProcessSpec& launch, DetachedStreams streams = {});

} // namespace tessary
