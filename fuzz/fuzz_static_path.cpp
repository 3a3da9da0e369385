// Fuzzes the mapping from a request target to a file of a site root. The root is a temporary
// folder with files, folders and links that point inside and outside it; a sibling folder holds
// what must never be reached. Invariant: every path yielded is canonical and lies inside the root.
#include "loopback/server.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

void write(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

struct Layout {
    fs::path base;
    fs::path root;
    std::string root_text; // with a trailing slash, for a plain prefix test

    Layout() {
        std::string pattern = (fs::temp_directory_path() / "tessary-fuzz-XXXXXX").string();
        base = fs::canonical(::mkdtemp(pattern.data()));
        root = base / "site";
        write(root / "index.html");
        write(root / "docs/index.html");
        write(root / "docs/a b.txt");
        write(root / "x?y");
        write(root / "caf\xc3\xa9.css");
        write(base / "secret/key.txt");
        write(base / "site-other/index.html");
        fs::create_directory_symlink(base / "secret", root / "out");
        fs::create_symlink(base / "secret/key.txt", root / "key.txt");
        fs::create_directory_symlink(base / "site-other", root / "sibling");
        fs::create_symlink("docs/index.html", root / "inside.html");
        fs::create_symlink("/", root / "slash");
        fs::create_symlink("..", root / "docs/up");
        root_text = root.native() + "/";
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Layout layout;
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    auto resolved = tessary::resolve_static_path(layout.root, target);
    if (!resolved)
        return 0;
    const std::string& text = resolved->native();
    if (text != layout.root.native() && !text.starts_with(layout.root_text))
        fail("outside the root", text);
    std::error_code error;
    if (fs::canonical(*resolved, error) != *resolved)
        fail("not canonical", text);
    return 0;
}
