// Gives every test binary the folders it needs, whether run by ctest or by hand.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// The application's private data (the import history, trusted certificates) of this test run,
// removed when the run ends, so that no test writes into the data folder of the user running it.
std::string& data_folder() {
    static std::string folder;
    return folder;
}

const bool environment_ready = [] {
    ::setenv("TESSARY_SOURCE_DIR", TESSARY_SOURCE_DIR_DEFAULT, 0);
    ::setenv("TESSARY_BUILD_DIR", TESSARY_BUILD_DIR_DEFAULT, 0);
    ::setenv("TESSARY_SHARED_DIR", TESSARY_SHARED_DIR_DEFAULT, 0);
    if (!std::getenv("XDG_DATA_HOME")) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tessary-test-data-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {
            data_folder() = pattern;
            ::setenv("XDG_DATA_HOME", pattern.c_str(), 1);
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(data_folder(), ignored);
            });
        }
    }
    return true;
}();

} // namespace
