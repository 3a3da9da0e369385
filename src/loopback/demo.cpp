/*
 * Serves a bundled demo site over HTTP, with canned JSON standing in for the service endpoints and
 * files from the demo folder for the rest. start_demo supplies a preparation step that checks the
 * folder and builds a handler bound to it; that handler passes each request to
 * handle_demo_request. Nothing here changes state on a request: methods other than GET and HEAD
 * are refused before any routing.
 */
#include "loopback/demo.hpp"
#include "common/i18n.hpp"

#include "common/fs.hpp"

namespace tessary {

namespace {

constexpr std::string_view read_only_body = R"({"error":"This bundled demo is read-only."})";
constexpr std::string_view method_body = R"({"error":"Method not allowed."})";
constexpr std::string_view owner_body =
    R"({"status":"OK","data":{"username":"demo","display_name":"Demo owner","groups":["admins"],"has_totp":false,"has_webauthn":false}})";
constexpr std::string_view state_unavailable_body =
    R"({"error":"The bundled demo state is unavailable."})";
// Placeholder values under the reserved .invalid domain, so nothing can resolve or be mailed.
constexpr std::string_view network_body =
    R"({"values":{"DOMAIN":"archive.demo.invalid","SITE_URL":"","EMAIL":"owner@archive.demo.invalid","WG_ENABLED":"1","WG_PORT":"51820"},"dns_env_vars":[]})";
constexpr std::string_view coach_list_body = R"({"pending":[],"approved":[]})";
constexpr std::string_view drift_queue_body = R"({"groups":[]})";
constexpr std::string_view review_queue_body = R"({"items":[],"category_labels":{}})";
constexpr std::string_view queue_action_body =
    R"({"status":"error","message":"The bundled demo is read-only."})";
constexpr std::string_view read_failure_text = "Could not read demo file";

bool is_service_prefix(std::string_view text) {
    return text.starts_with("/settings-api") || text.starts_with("/ingest-api");
}

} // namespace

void handle_demo_request(int connection, const HttpRequest& request, const DemoSite& site) {
    if (request.method != "GET" && request.method != "HEAD") {
        // A write to a service path gets 409 with the read-only message; elsewhere the method
        // itself is refused with 405.
        if (is_service_prefix(request.target))
            (void)write_response(connection, 409, json_type, read_only_body, false);
        else
            (void)write_response(connection, 405, json_type, method_body, false);
        return;
    }
    const bool head_only = request.method == "HEAD";
    auto answer = [&](std::uint16_t status, std::string_view body) {
        (void)write_response(connection, status, json_type, body, head_only);
    };
    // The fixed routes below compare this trimmed path, while the static file lookup receives the
    // target as it came.
    std::string_view trimmed = without_trailing_slashes(target_path(request.target));
    if (trimmed == "/auth/api/user/info")
        return answer(200, owner_body);
    if (trimmed == "/settings-api/state") {
        // Read anew for each request, so a file that becomes unreadable after the start gives a
        // 500 here and leaves the other routes working.
        if (auto state = read_file(site.root / "api/settings-state.json"))
            return answer(200, *state);
        return answer(500, state_unavailable_body);
    }
    if (trimmed == "/settings-api/network")
        return answer(200, network_body);
    if (trimmed == "/settings-api/coach_list")
        return answer(200, coach_list_body);
    if (trimmed == "/settings-api/drift_queue")
        return answer(200, drift_queue_body);
    if (trimmed == "/settings-api/review_queue")
        return answer(200, review_queue_body);
    if (trimmed.starts_with("/settings-api/queue/"))
        return answer(200, queue_action_body);
    // Must stay below the specific service routes, since it matches their prefixes as well and
    // would answer 409 in their place. It also keeps unknown service paths from reaching the
    // static files.
    if (is_service_prefix(trimmed))
        return answer(409, read_only_body);
    // A path that does not resolve, or a file that serve_file reports as not served, falls through
    // to the not-found answer.
    if (auto file = resolve_static_path(site.root, request.target);
        file && serve_file(connection, *file, head_only, read_failure_text))
        return;
    write_not_found(connection, head_only);
}

Result<std::string>
start_demo(DemoServers& demos,
           const std::function<Result<std::filesystem::path>()>& resource_folder) {
    // Builds the request handler, or fails with a sentence for the user. An empty
    // `resource_folder` function is checked first because calling it would throw.
    auto prepare = [&]() -> Result<RequestHandler> {
        if (!resource_folder)
            return fail(_("Could not locate the bundled demo: the resource folder is unknown"));
        auto resources = resource_folder();
        if (!resources)
            return fail(_("Could not locate the bundled demo: ") + resources.error());
        auto root = canonical_path(*resources / "demo");
        if (!root)
            return fail(_(
                "This installer does not contain the Tessary demo. Reinstall the latest version."));
        // Both files must be present before a handler is made, so a partial demo folder is
        // reported at the start and not as missing pages later.
        if (!is_file(*root / "index.html") || !is_file(*root / "demo-manifest.json"))
            return fail(_("The bundled Tessary demo is incomplete. Reinstall the latest version."));
        // The handler holds its own copy of the site, as `root` is gone once this lambda returns.
        return [site = DemoSite{*root}](int connection, const HttpRequest& request) {
            handle_demo_request(connection, request, site);
        };
    };
    // std::monostate has a single value, so every call uses the same key. N_ only marks the label
    // for translation.
    return start_or_reuse_server(demos, std::monostate{}, {"tessary-demo", N_("local demo")},
                                 prepare);
}

} // namespace tessary
