// Fuzzes the environment-file reader behind the saved portal address. Beyond not crashing, an
// address read from any text must be canonical (normalising it again changes nothing) and must
// read back unchanged from the one-line file that saving it writes.
#include "common/env_file.hpp"
#include "settings/portal_address.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, const std::string& address) {
    std::fprintf(stderr, "%s: %s\n", what, address.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Every value handed out lies inside the text, which the address sanitizer checks on use.
    std::size_t total = 0;
    tessary::find_env_value(text, "SITE_URL", [&](std::string_view value) {
        total += tessary::clean_env_value(value).size();
        return false;
    });
    if (total > size) {
        std::abort();
    }

    const auto address = tessary::site_url_from_env_text(text);
    if (!address) {
        return 0;
    }
    const auto normalized = tessary::normalize_portal_url(*address);
    if (!normalized || *normalized != *address) {
        fail("the address is not canonical", *address);
    }
    const std::string stored = tessary::stored_portal_address(*address);
    const auto saved = tessary::site_url_from_env_text("SITE_URL=" + stored + "\n");
    if (saved != stored) {
        fail("the saved form does not read back", *address);
    }
    return 0;
}
