// Gives every test binary the folders it needs, whether run by ctest or by hand.
#include <cstdlib>

namespace {

const bool environment_ready = [] {
    ::setenv("TESSARY_SOURCE_DIR", TESSARY_SOURCE_DIR_DEFAULT, 0);
    ::setenv("TESSARY_BUILD_DIR", TESSARY_BUILD_DIR_DEFAULT, 0);
    ::setenv("TESSARY_SHARED_DIR", TESSARY_SHARED_DIR_DEFAULT, 0);
    return true;
}();

} // namespace
