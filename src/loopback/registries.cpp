#include "loopback/registries.hpp"

namespace tessary {

std::string unusable_registry_text(const ServerNames& names) {
    return "Could not read the " + std::string(names.words) + " state.";
}

std::string start_failure_text(const ServerNames& names, const StartFailure& failure) {
    if (failure.kind == StartFailure::Kind::address)
        return "Could not read the " + std::string(names.words) + " address: " + failure.error;
    return "Could not start the " + std::string(names.words) + ": " + failure.error;
}

} // namespace tessary
