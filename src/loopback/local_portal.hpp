// The local portal: an installation's generated pages served read-only on a loopback port, with
// a fixed signed-in owner and JSON refusals for the services only a home server runs.
//
// Invariants: every root in a PortalSite is canonical, so no file outside them is ever served;
// at most one local portal runs, and a live one is reused only for the same installation.
#pragma once

#include "common/result.hpp"
#include "loopback/registries.hpp"
#include "loopback/server.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

struct PortalSite {
    std::filesystem::path site;                  // build/site
    std::optional<std::filesystem::path> api;    // catalog/api
    std::optional<std::filesystem::path> shared; // apps/shared
    std::optional<std::filesystem::path> brand;  // docs/assets/brand
};

void handle_portal_request(int connection, const HttpRequest& request, const PortalSite& site);

// Resolves the installation, reuses or replaces the running portal, generates the pages when the
// journey page is missing, and answers the portal's URL.
Result<std::string> start_local_portal(LocalPortals& portals, std::string_view instance_path);

} // namespace tessary
