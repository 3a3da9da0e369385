/*
 * Builds the failure messages of start_or_reuse_server by placing the server's translated words
 * into a translated sentence.
 */
#include "loopback/registries.hpp"
#include "common/i18n.hpp"

namespace tessary {

std::string unusable_registry_text(const ServerNames& names) {
    // data() passes no length, so `words` must view a null-terminated string, as a literal is.
    return tr_format(_("Could not read the {server} state."), {{"server", _(names.words.data())}});
}

std::string start_failure_text(const ServerNames& names, const StartFailure& failure) {
    if (failure.kind == StartFailure::Kind::address)
        return tr_format(_("Could not read the {server} address: {reason}"),
                         {{"server", _(names.words.data())}, {"reason", failure.error}});
    return tr_format(_("Could not start the {server}: {reason}"),
                     {{"server", _(names.words.data())}, {"reason", failure.error}});
}

} // namespace tessary
