// Helpers for tests that work inside a Tessary installation: the repository's sample
// installation made by its own script and bare installations with a purpose-built fake worker or
// tool (support/runner.hpp runs the headless command runner in them).
#pragma once

#include "common/json.hpp"
#include "common/process.hpp"
#include "support/runner.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tessary::testing {

inline fs::path source_dir() {
    return std::getenv("TESSARY_SOURCE_DIR");
}

inline void make_executable(const fs::path& path, std::string_view content) {
    write_text(path, content);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Makes the sample installation in `folder` with tests/fixtures/make-sample-installation.sh.
inline fs::path make_sample_installation(const fs::path& folder) {
    auto made = run_process({.program = source_dir() / "tests/fixtures/make-sample-installation.sh",
                             .args = {folder.string()}});
    EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
    return folder;
}

// A ready installation whose worker is `worker_source`, a Python script run by the system's
// /usr/bin/python3 through .venv/bin/python3, as the real worker is.
inline fs::path make_installation_with_worker(const fs::path& folder,
                                              std::string_view worker_source) {
    make_executable(folder / "bin/tessary", "#!/bin/sh\nexit 0\n");
    write_text(folder / "scripts/sink.py", worker_source);
    write_text(folder / "local/db/tessary.sqlite", "");
    fs::create_directories(folder / ".venv/bin");
    fs::create_symlink("/usr/bin/python3", folder / ".venv/bin/python3");
    return folder;
}

} // namespace tessary::testing
