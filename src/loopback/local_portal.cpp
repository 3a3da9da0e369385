/*
 * Starts the portal's server and answers its requests. start_local_portal hands the shared start
 * flow a key and a callback, which runs only when no live server has that key; it generates the
 * pages if the journey page is missing and moves the resolved roots into the request handler.
 * handle_portal_request then tries the fixed answers, the files, the redirect to the journey page
 * and the 404, in that order.
 */
#include "loopback/local_portal.hpp"
#include "common/i18n.hpp"

#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "settings/installations.hpp"

namespace tessary {

namespace {

constexpr std::string_view read_only_body =
    R"({"error":"The local portal serves your generated pages read-only. Live editing needs a home server."})";
constexpr std::string_view owner_body =
    R"({"status":"OK","data":{"username":"owner","display_name":"This computer","groups":["admins"],"has_totp":false,"has_webauthn":false}})";
constexpr std::string_view home_server_only_body =
    R"({"error":"This service runs on a home server. The local portal serves your generated pages only."})";
constexpr std::string_view read_failure_text = "Could not read this page";

// Which root a static path is looked up under, and the target to resolve there. No root when the
// route's optional folder is absent.
struct StaticLookup {
    const std::filesystem::path* root;
    // Still percent-encoded: resolve_static_path does the decoding, and doing it here too would
    // decode twice.
    std::string target;
};

StaticLookup static_lookup(std::string_view path, const PortalSite& site) {
    auto optional_root = [](const std::optional<std::filesystem::path>& root) {
        return root ? &*root : nullptr;
    };
    // `/api/a.json` loses its five-character prefix and becomes `/a.json` under the api folder.
    // When that folder is absent the root is null, and the request doesn't fall back to the site's
    // pages.
    if (path.starts_with("/api/"))
        return {optional_root(site.api), "/" + std::string(path.substr(5))};
    if (path == "/theme.js" || path == "/freshness.js" || path.starts_with("/i18n/"))
        return {optional_root(site.shared), std::string(path)};
    if (path.starts_with("/assets/"))
        return {optional_root(site.brand), "/" + std::string(path.substr(8))};
    return {&site.site, std::string(path)};
}

// Runs `bin/tessary build` inside the installation and waits for it.
Result<void> generate_pages(const std::filesystem::path& root) {
    std::filesystem::path tool = root / "bin/tessary";
    // The path is quoted as text in the messages below, so one that isn't UTF-8 is refused before
    // anything runs.
    if (!is_valid_utf8(tool.native()))
        return fail(_("Could not find this installation's command-line tool."));
    const std::string& tool_text = tool.native();
    // Only the error stream is read, for the message; the rest is drained and dropped.
    auto output = run_process({.program = tool,
                               .args = {"build"},
                               .working_dir = root,
                               .stdin_data = {},
                               .out_limit = 0,
                               .err_limit = 64 * 1024});
    if (!output)
        return fail(tr_format(_("Could not start {tool}: {reason}"),
                              {{"tool", tool_text}, {"reason", output.error()}}));
    if (output->exit_code != 0) {
        std::string message(trim_white_space(utf8_lossy(output->err)));
        if (message.empty())
            return fail(
                tr_format(_("{tool} stopped before Tessary was ready."), {{"tool", tool_text}}));
        return fail(message);
    }
    return {};
}

} // namespace

void handle_portal_request(int connection, const HttpRequest& request, const PortalSite& site) {
    // HEAD has passed this test, so the refusal can carry its body.
    if (request.method != "GET" && request.method != "HEAD") {
        (void)write_response(connection, 405, json_type, read_only_body, false);
        return;
    }
    const bool head_only = request.method == "HEAD";
    std::string_view path = target_path(request.target);
    std::string_view trimmed = without_trailing_slashes(path);
    // Tested before the refusals below, whose `/auth/` prefix would also match it.
    if (trimmed == "/auth/api/user/info") {
        (void)write_response(connection, 200, json_type, owner_body, head_only);
        return;
    }
    if (trimmed.starts_with("/settings-api") || trimmed.starts_with("/ingest-api") ||
        trimmed.starts_with("/auth/")) {
        (void)write_response(connection, 404, json_type, home_server_only_body, head_only);
        return;
    }
    // Takes the untrimmed path, because a final slash makes resolve_static_path add `index.html`:
    // `/journey/` finds the page, while `/journey` names a folder, which serve_file turns down.
    StaticLookup lookup = static_lookup(path, site);
    if (lookup.root) {
        // serve_file returns true once it has tried to answer, even with a 500; after false
        // nothing has been written, so the code below can still answer.
        if (auto file = resolve_static_path(*lookup.root, lookup.target);
            file && serve_file(connection, *file, head_only, read_failure_text))
            return;
    }
    if (trimmed.empty() && is_file(site.site / "journey/index.html")) {
        (void)write_redirect(connection, "/journey/");
        return;
    }
    write_not_found(connection, head_only);
}

Result<std::string> start_local_portal(LocalPortals& portals, std::string_view instance_path) {
    // A path that fails here returns before the shared flow, so a running portal stays up.
    auto root = resolve_installation(instance_path);
    if (!root)
        return fail(root.error());

    // Runs inside start_or_reuse_server while the registry's lock is held, so a build keeps other
    // portal starts waiting.
    auto prepare = [&]() -> Result<RequestHandler> {
        std::filesystem::path site_folder = *root / "build/site";
        if (!is_file(site_folder / "journey/index.html")) {
            if (auto generated = generate_pages(*root); !generated)
                return fail(generated.error());
        }
        auto site_root = canonical_path(site_folder);
        if (!site_root)
            return fail(_("This installation's portal pages haven't been generated yet. From a "
                          "terminal, run: tessary build"));
        PortalSite site{*site_root, canonical_path(*root / "catalog/api"),
                        canonical_path(*root / "apps/shared"),
                        canonical_path(*root / "docs/assets/brand")};
        // The handler owns the roots, since it outlives this call on the server's thread. They are
        // resolved once: an optional folder created later isn't served until a new server starts.
        return [site = std::move(site)](int connection, const HttpRequest& request) {
            handle_portal_request(connection, request, site);
        };
    };
    // Asking for another installation stops the old portal even when the new one then fails.
    return start_or_reuse_server(portals, *root, {"tessary-local-portal", N_("local portal")},
                                 prepare);
}

} // namespace tessary
