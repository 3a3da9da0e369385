#include "common/process.hpp"

#include "common/fs.hpp"
#include "common/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <pthread.h>
#include <utility>

extern char** environ;

namespace tessary {
namespace {

struct Pipe {
    UniqueFd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(system_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Resolves a bare program name on PATH before forking, since only async-signal-safe calls are
// allowed in the child. Names with a slash are used as given.
Result<std::string> resolve_program(const std::filesystem::path& program) {
    std::string name = program.string();
    if (name.empty())
        return fail(system_error_text(ENOENT));
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    int last_error = ENOENT;
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (errno != ENOENT && errno != ENOTDIR)
            last_error = errno;
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return fail(system_error_text(last_error));
}

struct ChildSetup {
    std::string program;
    std::vector<std::string> argv_storage;
    std::vector<char*> argv;
    std::string working_dir;
    bool has_working_dir = false;
};

Result<ChildSetup> prepare(const ProcessSpec& launch) {
    auto program = resolve_program(launch.program);
    if (!program)
        return fail(program.error());
    ChildSetup setup;
    setup.program = *program;
    setup.argv_storage.push_back(launch.program.string());
    for (const auto& arg : launch.args)
        setup.argv_storage.push_back(arg);
    for (auto& arg : setup.argv_storage)
        setup.argv.push_back(arg.data());
    setup.argv.push_back(nullptr);
    if (launch.working_dir) {
        setup.working_dir = launch.working_dir->string();
        setup.has_working_dir = true;
    }
    return setup;
}

// In the child after fork: only async-signal-safe calls. Places `in`, `out` and `err` as the
// standard streams (-1 keeps the inherited one), marks every other descriptor close-on-exec, and
// execs. On failure writes errno to `report` and exits.
[[noreturn]] void exec_child(const ChildSetup& setup, int in, int out, int err, int report) {
    // Restore default signal dispositions the parent may have changed.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // When this process was started with standard streams closed, the descriptors handed in may
    // themselves sit on 0-2: placing one stream could then overwrite another, and dup2 onto the
    // same number keeps the close-on-exec flag, so the child would lose that stream. Moving them
    // all above 2 first makes every dup2 below a real copy, which clears the flag.
    int streams[3] = {in, out, err};
    for (int* fd : {&streams[0], &streams[1], &streams[2], &report}) {
        if (*fd >= 0 && *fd < 3 && (*fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3)) < 0)
            goto failed;
    }
    for (int target = 0; target < 3; ++target) {
        if (streams[target] >= 0 && ::dup2(streams[target], target) < 0)
            goto failed;
    }
    if (setup.has_working_dir && ::chdir(setup.working_dir.c_str()) != 0)
        goto failed;
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(setup.program.c_str(), setup.argv.data(), environ);
failed:
    int error = errno;
    [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// Reads the exec report of a child: an errno value, or nothing once exec succeeded.
std::optional<int> read_exec_report(int fd) {
    int error = 0;
    ssize_t got;
    do {
        got = ::read(fd, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error))
        return error;
    return std::nullopt;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Blocks SIGPIPE in the calling thread while writing to a child's standard input, so a child
// that exits without reading its input gives EPIPE instead of killing this process. A SIGPIPE
// raised meanwhile is taken off the pending set before the old mask comes back.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlock() {
        if (raised_ && !sigismember(&old_, SIGPIPE)) {
            const timespec zero{};
            while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    void note_epipe() { raised_ = true; }

  private:
    sigset_t pipe_{}, old_{};
    bool raised_ = false;
};

Result<UniqueFd> open_dev_null() {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return fail(system_error_text(errno));
    return UniqueFd(fd);
}

// The pipes between this process and a waited-for child. The child's standard input is a pipe
// when there are bytes to feed it, else /dev/null.
struct ChildPipes {
    Pipe in, out, err, report;
    UniqueFd null_in;
};

Result<ChildPipes> make_child_pipes(bool feeds_input) {
    ChildPipes pipes;
    for (Pipe* pipe : {&pipes.out, &pipes.err, &pipes.report}) {
        auto made = make_pipe();
        if (!made)
            return fail(made.error());
        *pipe = std::move(*made);
    }
    auto in = feeds_input ? make_pipe() : Result<Pipe>(Pipe{});
    if (!in)
        return fail(in.error());
    pipes.in = std::move(*in);
    if (!feeds_input) {
        auto null = open_dev_null();
        if (!null)
            return fail(null.error());
        pipes.null_in = std::move(*null);
    }
    return pipes;
}

// Forks and execs the child on `pipes`, keeping only this process's ends. Fails with the
// system's description when the program could not be started (the child is then reaped).
Result<pid_t> spawn(const ChildSetup& setup, ChildPipes& pipes) {
    pid_t pid = ::fork();
    if (pid < 0)
        return fail(system_error_text(errno));
    if (pid == 0) {
        exec_child(setup, pipes.in.read ? pipes.in.read.get() : pipes.null_in.get(),
                   pipes.out.write.get(), pipes.err.write.get(), pipes.report.write.get());
    }
    pipes.in.read.reset();
    pipes.null_in.reset();
    pipes.out.write.reset();
    pipes.err.write.reset();
    pipes.report.write.reset();
    if (auto error = read_exec_report(pipes.report.read.get())) {
        wait_for(pid);
        return fail(system_error_text(*error));
    }
    return pid;
}

// Feeds the child its input and collects both outputs at once, until the program has ended (or,
// without pidfds, until both outputs are closed).
class Exchange {
  public:
    Exchange(const ProcessSpec& launch, ChildPipes& pipes, ProcessOutput& result)
        : launch_(launch), pipes_(pipes), result_(result),
          pending_input_(launch.stdin_data ? *launch.stdin_data : std::string_view{}) {
        if (pipes_.in.write) {
            ::fcntl(pipes_.in.write.get(), F_SETFL, O_NONBLOCK);
            if (pending_input_.empty())
                pipes_.in.write.reset();
        }
    }

    void run(pid_t pid) {
        // Readable once the program itself has ended. Without pidfds (kernels before 5.3) it stays
        // -1, which poll ignores.
        UniqueFd program_ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        while (pipes_.out.read || pipes_.err.read || pipes_.in.write) {
            std::array<pollfd, 4> fds{{{pipes_.out.read.get(), POLLIN, 0},
                                       {pipes_.err.read.get(), POLLIN, 0},
                                       {pipes_.in.write.get(), POLLOUT, 0},
                                       {program_ended.get(), POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    read_output(i);
            }
            if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))
                write_input();
            if (fds[3].revents & POLLIN) {
                take_what_is_buffered();
                return;
            }
        }
    }

  private:
    // Reads once from the output `i` (0 standard output, 1 error output), keeping what fits under
    // its limit; closes it at its end. Answers the bytes read, 0 at the end, -1 when nothing was
    // ready.
    ssize_t read_output(int i) {
        UniqueFd& source = i == 0 ? pipes_.out.read : pipes_.err.read;
        std::string& sink = i == 0 ? result_.out : result_.err;
        const std::size_t limit = i == 0 ? launch_.out_limit : launch_.err_limit;
        ssize_t got = ::read(source.get(), buffer_.data(), buffer_.size());
        if (got > 0) {
            if (sink.size() < limit)
                sink.append(buffer_.data(),
                            std::min(static_cast<size_t>(got), limit - sink.size()));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            source.reset();
        }
        return got;
    }

    void write_input() {
        ssize_t put = ::write(pipes_.in.write.get(), pending_input_.data(), pending_input_.size());
        if (put > 0)
            pending_input_.remove_prefix(static_cast<size_t>(put));
        else if (put < 0 && errno == EPIPE)
            sigpipe_block_.note_epipe();
        // A child that stops reading (or exits) just loses the rest of its input.
        if (pending_input_.empty() || (put < 0 && errno != EAGAIN && errno != EINTR))
            pipes_.in.write.reset();
    }

    // The program has ended. Whatever it wrote is in the pipes now; a child it left behind may
    // keep them open for as long as it runs, so take what is buffered (at most one pipe's
    // capacity, however fast such a child writes) and stop.
    void take_what_is_buffered() {
        for (int i = 0; i < 2; ++i) {
            UniqueFd& source = i == 0 ? pipes_.out.read : pipes_.err.read;
            if (!source)
                continue;
            ::fcntl(source.get(), F_SETFL, O_NONBLOCK);
            const int capacity = ::fcntl(source.get(), F_GETPIPE_SZ);
            ssize_t taken = 0;
            while (source && taken < capacity) {
                ssize_t got = read_output(i);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                taken += got;
            }
        }
    }

    const ProcessSpec& launch_;
    ChildPipes& pipes_;
    ProcessOutput& result_;
    std::string_view pending_input_;
    SigpipeBlock sigpipe_block_;
    std::array<char, 65536> buffer_;
};

} // namespace

Result<ProcessOutput> run_process(const ProcessSpec& launch) {
    auto setup = prepare(launch);
    if (!setup)
        return fail(setup.error());
    auto pipes = make_child_pipes(launch.stdin_data.has_value());
    if (!pipes)
        return fail(pipes.error());
    auto pid = spawn(*setup, *pipes);
    if (!pid)
        return fail(pid.error());
    ProcessOutput result;
    Exchange(launch, *pipes, result).run(*pid);
    result.exit_code = wait_for(*pid);
    return result;
}

Result<void> start_detached(const ProcessSpec& launch, DetachedStreams streams) {
    auto setup = prepare(launch);
    if (!setup)
        return fail(setup.error());
    auto report = make_pipe();
    if (!report)
        return fail(report.error());
    pid_t intermediate = ::fork();
    if (intermediate < 0)
        return fail(system_error_text(errno));
    if (intermediate == 0) {
        // The intermediate starts the real child in a session of its own and exits at once;
        // the child is then adopted by init, which reaps it.
        ::setsid();
        pid_t child = ::fork();
        if (child < 0) {
            int error = errno;
            [[maybe_unused]] auto written = ::write(report->write.get(), &error, sizeof error);
            ::_exit(127);
        }
        if (child == 0)
            exec_child(*setup, -1, streams.out, streams.err, report->write.get());
        ::_exit(0);
    }
    report->write.reset();
    wait_for(intermediate);
    if (auto error = read_exec_report(report->read.get()))
        return fail(system_error_text(*error));
    return {};
}

} // namespace tessary
