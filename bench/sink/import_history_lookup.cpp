// Benchmark: looking up 100,000 files that the import history knows, as a staging of the same
// files again does (a size lookup, then the size and digest), on a real SQLite file in a
// temporary folder. Also prints what recording them cost, in the history's batches as staging
// writes them.
//
// Build and run: cmake --build build --target bench_import_history && build/bench_import_history
// (FILES overrides the count; BENCH_TMP the folder, default /tmp).
#include "sink/import_history.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace tessary;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// This process's processor time, which other programs on a busy machine disturb less.
double cpu_seconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

} // namespace

int main() {
    const int files = std::getenv("FILES") ? std::atoi(std::getenv("FILES")) : 100'000;
    const char* tmp = std::getenv("BENCH_TMP") ? std::getenv("BENCH_TMP") : "/tmp";
    std::string folder = std::string(tmp) + "/tessary-bench-history.XXXXXX";
    if (!::mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path file = fs::path(folder) / "history" / "bench.sqlite";

    // Sizes like a camera card's photos, a few megabytes each, so many share no size.
    std::vector<ImportRecord> records;
    records.reserve(files);
    for (int i = 0; i < files; ++i) {
        Sha256 sha;
        sha.update("photo " + std::to_string(i));
        records.push_back(
            {.digest = sha.finish(),
             .size = 2'000'000 + static_cast<std::uint64_t>(i) * 37 % 6'000'000,
             .original_path = "/media/card/DCIM/100CANON/IMG_" + std::to_string(i) + ".JPG",
             .sink_name = "IMG_" + std::to_string(i) + ".JPG",
             .added_at = 1'700'000'000 + i});
    }

    int status = 0;
    {
        auto history = ImportHistory::open(file);
        if (!history) {
            std::fprintf(stderr, "%s\n", history.error().c_str());
            return 1;
        }
        auto start = std::chrono::steady_clock::now();
        double cpu_start = cpu_seconds();
        for (const auto& record : records) {
            if (!history->record(record)) {
                std::fprintf(stderr, "record failed\n");
                return 1;
            }
        }
        const double recorded = seconds_since(start);
        const double recorded_cpu = cpu_seconds() - cpu_start;

        start = std::chrono::steady_clock::now();
        cpu_start = cpu_seconds();
        int found = 0;
        for (const auto& record : records) {
            if (history->knows_size(record.size).value_or(false) &&
                history->knows(record.size, record.digest).value_or(false))
                ++found;
        }
        const double looked_up = seconds_since(start);
        const double looked_up_cpu = cpu_seconds() - cpu_start;
        std::printf("recording %d files: %.3f s (%.1f us each), processor time %.3f s\n", files,
                    recorded, recorded * 1e6 / files, recorded_cpu);
        std::printf("looking up %d known files (size, then size and digest): %.3f s in total "
                    "(%.2f us each), processor time %.3f s, %d found\n",
                    files, looked_up, looked_up * 1e6 / files, looked_up_cpu, found);
        if (found != files)
            status = 1;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
