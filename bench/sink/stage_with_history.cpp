// Benchmark: what the import history costs a staging, in the same run.
//  1. A folder of 10,000 files (4 to 64 KiB, random content and sizes, like a card of small
//     photos) staged with the history on (digests, lookups, one record per file, starting from
//     an empty history) and off (no digests, no history), rounds alternating; goal: on at least
//     0.9 x as fast as off.
//  2. One 1 GiB file staged with the history on, against `cp` and `sha256sum` of the same file
//     (and OpenSSL's `openssl dgst -sha256`, which uses the processor's SHA instructions as the
//     staging does), and against the same staging without digest or history (every copy is
//     flushed to disk before it is named, which cp does not do); goal: at least 0.9 x the speed
//     of the slower of cp and sha256sum.
// Each staging is the C++ call itself, with the sample installation's worker (its `ensure` and
// `status` runs are in both sides; that fixed cost, a staging of one byte, is also reported
// subtracted). The processor time of each staging (this process and the worker runs it waits
// for) is reported beside the wall-clock time: on a machine shared with other work, the time
// spent waiting for the disk (every copy is flushed before it is named) varies far more than the
// work the history adds. Page cache warm; best and median of ROUNDS (default 3).
//
// Build and run: cmake --build build --target bench_stage_with_history &&
//   build/bench_stage_with_history   (FILES, ROUNDS, BIG_MIB (0: no big file) and BENCH_TMP
//   override the defaults)
#include "sink/stage.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace tessary;

namespace {

using Clock = std::chrono::steady_clock;

// Processor time, user and system, of this process and of the children it has waited for.
double processor_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage usage {};
        ::getrusage(who, &usage);
        total += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
    }
    return total;
}

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int env_number(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : fallback;
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Times one shell command.
double time_command(const std::string& command) {
    auto start = Clock::now();
    run(command);
    return seconds(start);
}

struct Figures {
    std::vector<double> runs;
    double best() const { return *std::ranges::min_element(runs); }
    double median() const {
        auto sorted = runs;
        std::ranges::sort(sorted);
        return sorted[sorted.size() / 2];
    }
};

} // namespace

int main() {
    const int files = env_number("FILES", 10'000);
    const int rounds = env_number("ROUNDS", 3);
    const int big_mib = env_number("BIG_MIB", 1024); // 0 leaves the big file out
    const char* tmp = std::getenv("BENCH_TMP") ? std::getenv("BENCH_TMP") : "/tmp";
    std::string folder_text = std::string(tmp) + "/tessary-bench-history.XXXXXX";
    if (!::mkdtemp(folder_text.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = folder_text;
    const fs::path root = TESSARY_SOURCE_DIR;
    const fs::path installation = work / "tessary";
    run((root / "tests/fixtures/make-sample-installation.sh").string() + " " +
        quoted(installation) + " >/dev/null");
    const fs::path sink = installation / "sink";

    std::printf("Preparing %d small files and %d MiB in %s ...\n", files, big_mib, work.c_str());
    std::mt19937_64 random(42);
    std::vector<std::string> small;
    std::string buffer;
    for (int i = 0; i < files; ++i) {
        const size_t size = 4096 + random() % (60 * 1024);
        buffer.resize(size);
        for (auto& byte : buffer)
            byte = static_cast<char>(random());
        const fs::path path = work / "card" / ("IMG_" + std::to_string(10000 + i) + ".JPG");
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << buffer;
        small.push_back(path.string());
    }
    const fs::path one_byte = work / "one-byte.txt";
    std::ofstream(one_byte) << "x";
    const fs::path big = work / "big.bin";
    run("head -c " + std::to_string(big_mib * 1048576LL) + " /dev/urandom > " + quoted(big));
    run("cat " + quoted(big) + " " + quoted(work / "card") + "/* > /dev/null");

    auto fresh = [&](const char* data) {
        fs::remove_all(sink);
        fs::remove_all(work / data);
        fs::create_directories(sink);
        ::setenv("XDG_DATA_HOME", (work / data).c_str(), 1);
        run("sync");
    };
    Figures off_cpu, on_cpu;
    Figures* cpu = nullptr; // where the next staging's processor time goes
    auto stage = [&](const std::vector<std::string>& paths, KnownContent known) {
        const double cpu_start = processor_seconds();
        auto start = Clock::now();
        auto answer =
            stage_sink_files(installation.string(), paths, Placement::automatic, nullptr, known);
        const double took = seconds(start);
        if (cpu)
            cpu->runs.push_back(processor_seconds() - cpu_start);
        if (!answer || (*answer)["staged_files"].size() != paths.size()) {
            std::fprintf(stderr, "staging failed: %s\n",
                         answer ? answer->dump().substr(0, 300).c_str() : answer.error().c_str());
            std::exit(1);
        }
        return took;
    };

    Figures fixed, off, on, big_off, big_on, big_cp, big_sha256sum, big_openssl;
    for (int round = 1; round <= rounds; ++round) {
        fresh("data-off");
        fixed.runs.push_back(stage({one_byte.string()}, KnownContent::ignore));
        // Removing the Sink of a staging leaves the disk work to catch up with (on this disk, its
        // freed blocks are discarded) for whatever comes next, so the two take turns at going
        // first after the other's removal.
        auto stage_small = [&](Figures& figures, Figures& processor, KnownContent known,
                               const char* data) {
            fresh(data);
            cpu = &processor;
            figures.runs.push_back(stage(small, known));
            cpu = nullptr;
        };
        if (round % 2 == 1) {
            stage_small(off, off_cpu, KnownContent::ignore, "data-off");
            stage_small(on, on_cpu, KnownContent::skip, "data-on");
        } else {
            stage_small(on, on_cpu, KnownContent::skip, "data-on");
            stage_small(off, off_cpu, KnownContent::ignore, "data-off");
        }
        if (big_mib > 0) {
            // The staging that comes first after a removal pays for the disk's catching up, so
            // the two take turns at going first.
            auto stage_big = [&](Figures& figures, KnownContent known) {
                fresh("data-big");
                figures.runs.push_back(stage({big.string()}, known));
            };
            if (round % 2 == 1) {
                stage_big(big_off, KnownContent::ignore);
                stage_big(big_on, KnownContent::skip);
            } else {
                stage_big(big_on, KnownContent::skip);
                stage_big(big_off, KnownContent::ignore);
            }
            fresh("data-big");
            big_cp.runs.push_back(
                time_command("cp " + quoted(big) + " " + quoted(sink / "cp.bin")));
            big_sha256sum.runs.push_back(time_command("sha256sum " + quoted(big) + " >/dev/null"));
            big_openssl.runs.push_back(
                time_command("openssl dgst -sha256 " + quoted(big) + " >/dev/null"));
        }
        std::printf("round %d: %d files off %.3f s (processor %.3f s), on %.3f s (processor "
                    "%.3f s)\n",
                    round, files, off.runs.back(), off_cpu.runs.back(), on.runs.back(),
                    on_cpu.runs.back());
        if (big_mib > 0)
            std::printf("round %d: %d MiB staged %.3f s (without digest %.3f s), cp %.3f s, "
                        "sha256sum %.3f s, openssl %.3f s\n",
                        round, big_mib, big_on.runs.back(), big_off.runs.back(), big_cp.runs.back(),
                        big_sha256sum.runs.back(), big_openssl.runs.back());
    }
    for (auto [label, pick] : {std::pair{"best", &Figures::best}, {"median", &Figures::median}}) {
        std::printf("%s of %d rounds:\n", label, rounds);
        const double base = (fixed.*pick)();
        std::printf("  %d files: history off %.3f s, on %.3f s, speed on/off %.2f (goal >= 0.90); "
                    "without the fixed cost of a staging call (%.3f s) %.2f\n",
                    files, (off.*pick)(), (on.*pick)(), (off.*pick)() / (on.*pick)(), base,
                    ((off.*pick)() - base) / ((on.*pick)() - base));
        std::printf(
            "  %d files, processor time: history off %.3f s, on %.3f s, ratio off/on %.2f\n", files,
            (off_cpu.*pick)(), (on_cpu.*pick)(), (off_cpu.*pick)() / (on_cpu.*pick)());
        if (big_mib == 0)
            continue;
        const double slower = std::max((big_cp.*pick)(), (big_sha256sum.*pick)());
        std::printf("  %d MiB: staged with digest %.3f s (%.0f MiB/s); cp %.3f s, sha256sum %.3f "
                    "s, openssl dgst %.3f s; speed against the slower of cp and sha256sum %.2f "
                    "(goal >= 0.90), against openssl dgst %.2f; staged without digest %.3f s, "
                    "speed with/without %.2f\n",
                    big_mib, (big_on.*pick)(), big_mib / (big_on.*pick)(), (big_cp.*pick)(),
                    (big_sha256sum.*pick)(), (big_openssl.*pick)(), slower / (big_on.*pick)(),
                    (big_openssl.*pick)() / (big_on.*pick)(), (big_off.*pick)(),
                    (big_off.*pick)() / (big_on.*pick)());
    }
    fs::remove_all(work);
    return 0;
}
