#include "settings/certificates.hpp"

#include "common/fs.hpp"
#include "common/gobject_ptr.hpp"
#include "settings/portal_address.hpp"
#include "settings/url.hpp"

#include <gio/gio.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace tessary {

namespace {

std::optional<fs::path> decisions_file() {
    auto folder = application_data_folder();
    if (!folder)
        return std::nullopt;
    return *folder / "certificates.json";
}

std::optional<CertificateDecision> decision_from_json(const Json& entry) {
    if (!entry.is_object())
        return std::nullopt;
    auto host = entry.find("host");
    auto port = entry.find("port");
    auto pem = entry.find("pem");
    if (host == entry.end() || !host->is_string() || host->get_ref<const std::string&>().empty() ||
        port == entry.end() || !port->is_number_integer() || pem == entry.end() ||
        !pem->is_string() || pem->get_ref<const std::string&>().empty())
        return std::nullopt;
    auto number = port->get<long long>();
    if (number < 1 || number > 65535)
        return std::nullopt;
    return CertificateDecision{host->get<std::string>(), static_cast<int>(number),
                               pem->get<std::string>()};
}

// Serialises read-modify-write cycles of the decisions file within this process.
std::mutex decisions_lock;

constexpr guint connection_limit_seconds = 10;

// One connection and handshake in flight, driven by a private main context.
struct Handshake {
    GSocketConnectable* identity = nullptr;
    GCancellable* cancellable = nullptr;
    GObjectPtr<GTlsConnection> tls;
    std::optional<std::string> error;
    bool timed_out = false;
    bool done = false;
};

void finish(Handshake& handshake, const GError* error) {
    if (error)
        handshake.error = handshake.timed_out ? "no answer within 10 seconds" : error->message;
    handshake.done = true;
}

// The certificate is only read here, never used to trust the connection for anything else, so
// accept it whatever the system says and report the system's verdict from the connection.
gboolean accept_any_certificate(GTlsConnection*, GTlsCertificate*, GTlsCertificateFlags, gpointer) {
    return TRUE;
}

void on_handshake(GObject* source, GAsyncResult* result, gpointer data) {
    g_autoptr(GError) error = nullptr;
    g_tls_connection_handshake_finish(G_TLS_CONNECTION(source), result, &error);
    finish(*static_cast<Handshake*>(data), error);
}

void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
    auto& handshake = *static_cast<Handshake*>(data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSocketConnection) connection =
        g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &error);
    if (!connection)
        return finish(handshake, error);
    GIOStream* tls =
        g_tls_client_connection_new(G_IO_STREAM(connection), handshake.identity, &error);
    if (!tls)
        return finish(handshake, error);
    handshake.tls.reset(G_TLS_CONNECTION(tls));
    g_signal_connect(tls, "accept-certificate", G_CALLBACK(accept_any_certificate), nullptr);
    g_tls_connection_handshake_async(handshake.tls.get(), G_PRIORITY_DEFAULT, handshake.cancellable,
                                     on_handshake, &handshake);
}

gboolean on_time_limit(gpointer data) {
    auto& handshake = *static_cast<Handshake*>(data);
    handshake.timed_out = true;
    g_cancellable_cancel(handshake.cancellable);
    return G_SOURCE_REMOVE;
}

std::string utc_text(GDateTime* time) {
    if (!time)
        return "";
    g_autoptr(GDateTime) utc = g_date_time_to_utc(time);
    g_autofree char* text = g_date_time_format(utc, "%Y-%m-%dT%H:%M:%SZ");
    return text ? text : "";
}

std::string der_of(GTlsCertificate* certificate) {
    g_autoptr(GByteArray) der = nullptr;
    g_object_get(certificate, "certificate", &der, nullptr);
    return der ? std::string(reinterpret_cast<const char*>(der->data), der->len) : "";
}

std::optional<std::string> der_of_pem(const std::string& pem) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsCertificate) certificate =
        g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
    if (!certificate)
        return std::nullopt;
    return der_of(certificate);
}

// The host the portal address names, brackets removed from an IPv6 address for connecting.
std::string connect_host(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

struct PortalEndpoint {
    std::string host;
    int port = 0;
};

// nullopt for an http address; the refusal text for anything that is not a portal address.
Result<std::optional<PortalEndpoint>> https_endpoint(std::string_view address_text) {
    auto address = normalize_portal_url(address_text);
    if (!address)
        return fail(address.error());
    auto parsed = url::parse(*address);
    if (!parsed || !parsed->host)
        return fail(std::string(incomplete_address_text));
    if (parsed->scheme != "https")
        return std::nullopt;
    return PortalEndpoint{*parsed->host, parsed->port.value_or(443)};
}

// Upper-case hex digits without separators, or nullopt for anything but 64 hex digits with
// optional colons.
std::optional<std::string> plain_fingerprint(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (digits.size() != 64)
        return std::nullopt;
    return digits;
}

std::optional<CertificateDecision> decision_for(std::string_view host, int port) {
    for (auto& decision : load_certificate_decisions())
        if (decision.host == host && decision.port == port)
            return std::move(decision);
    return std::nullopt;
}

} // namespace

std::vector<CertificateDecision> load_certificate_decisions() {
    std::vector<CertificateDecision> decisions;
    auto file = decisions_file();
    if (!file)
        return decisions;
    auto text = read_file(*file);
    if (!text)
        return decisions;
    Json document = Json::parse(*text, nullptr, false);
    if (!document.is_object() || !document.contains("certificates") ||
        !document["certificates"].is_array())
        return decisions;
    for (const auto& entry : document["certificates"]) {
        auto decision = decision_from_json(entry);
        if (!decision)
            continue;
        std::erase_if(decisions, [&](const CertificateDecision& known) {
            return known.host == decision->host && known.port == decision->port;
        });
        decisions.push_back(std::move(*decision));
    }
    return decisions;
}

Result<void> record_certificate_decision(const CertificateDecision& decision) {
    auto folder = application_data_folder();
    if (!folder)
        return fail("Could not find this user's data folder.");
    std::error_code error;
    fs::create_directories(folder->parent_path(), error);
    if (error)
        return fail("Could not save the certificate decision: " + error.message());
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST)
        return fail("Could not save the certificate decision: " + system_error_text(errno));
    if (::chmod(folder->c_str(), 0700) != 0)
        return fail("Could not save the certificate decision: " + system_error_text(errno));

    std::lock_guard guard(decisions_lock);
    auto decisions = load_certificate_decisions();
    std::erase_if(decisions, [&](const CertificateDecision& known) {
        return known.host == decision.host && known.port == decision.port;
    });
    decisions.push_back(decision);
    Json list = Json::array();
    for (const auto& known : decisions)
        list.push_back({{"host", known.host}, {"port", known.port}, {"pem", known.pem}});
    Json document = {{"certificates", list}};
    if (auto written =
            write_file_atomically(*folder / "certificates.json", document.dump(2) + "\n", 0600);
        !written)
        return fail("Could not save the certificate decision: " + written.error());
    return {};
}

std::string certificate_sha256(std::string_view der) {
    g_autoptr(GChecksum) checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(der.data()),
                      static_cast<gssize>(der.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (gsize i = 0; i < length; ++i) {
        if (i > 0)
            text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

std::vector<std::string> certificate_problems(unsigned tls_flags) {
    static constexpr struct {
        unsigned flag;
        const char* text;
    } problems[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "It is not signed by an authority this computer trusts."},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "It was issued for another name."},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "It is not valid yet."},
        {G_TLS_CERTIFICATE_EXPIRED, "It has expired."},
        {G_TLS_CERTIFICATE_REVOKED, "It has been revoked."},
        {G_TLS_CERTIFICATE_INSECURE, "It uses an insecure algorithm."},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "It could not be checked."},
    };
    std::vector<std::string> texts;
    for (const auto& problem : problems)
        if (tls_flags & problem.flag)
            texts.emplace_back(problem.text);
    return texts;
}

Result<PresentedCertificate> fetch_certificate(std::string_view host, int port) {
    auto unreachable = [&](std::string_view reason) {
        return fail("Could not reach " + std::string(host) + ":" + std::to_string(port) + ": " +
                    std::string(reason));
    };
    // A context of its own, so the handshake runs the same on the UI thread, a worker thread
    // and in the headless runner, and nothing of it is left behind.
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    g_autoptr(GSocketConnectable) identity =
        g_network_address_new(connect_host(host).c_str(), static_cast<guint16>(port));
    Handshake handshake{identity, cancellable, {}, std::nullopt, false, false};

    g_autoptr(GSource) limit = g_timeout_source_new_seconds(connection_limit_seconds);
    g_source_set_callback(limit, on_time_limit, &handshake, nullptr);
    g_source_attach(limit, context);
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_socket_client_connect_async(client, identity, cancellable, on_connected, &handshake);
    while (!handshake.done)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(limit);

    std::optional<PresentedCertificate> presented;
    if (!handshake.error) {
        GTlsCertificate* certificate = g_tls_connection_get_peer_certificate(handshake.tls.get());
        if (!certificate) {
            handshake.error = "the server presented no certificate";
        } else {
            presented.emplace();
            presented->host = std::string(host);
            presented->port = port;
            presented->tls_flags =
                g_tls_connection_get_peer_certificate_errors(handshake.tls.get());
            presented->der = der_of(certificate);
            g_autofree char* pem = nullptr;
            g_autofree char* subject = nullptr;
            g_autofree char* issuer = nullptr;
            g_autoptr(GDateTime) from = nullptr;
            g_autoptr(GDateTime) until = nullptr;
            g_object_get(certificate, "certificate-pem", &pem, "subject-name", &subject,
                         "issuer-name", &issuer, "not-valid-before", &from, "not-valid-after",
                         &until, nullptr);
            presented->pem = pem ? pem : "";
            presented->subject = subject ? subject : "";
            presented->issuer = issuer ? issuer : "";
            presented->valid_from = utc_text(from);
            presented->valid_until = utc_text(until);
        }
    }
    handshake.tls.reset();
    // Let cancelled or closing operations finish their callbacks before the context goes.
    while (g_main_context_iteration(context, FALSE))
        ;
    g_main_context_pop_thread_default(context);
    if (!presented)
        return unreachable(*handshake.error);
    return std::move(*presented);
}

Result<Json> describe_portal_certificate(std::string_view url) {
    auto endpoint = https_endpoint(url);
    if (!endpoint)
        return fail(endpoint.error());
    if (!*endpoint)
        return nullptr;
    auto presented = fetch_certificate((*endpoint)->host, (*endpoint)->port);
    if (!presented)
        return fail(presented.error());
    auto decision = decision_for(presented->host, presented->port);
    bool trusted_by_user = decision && der_of_pem(decision->pem) == presented->der;
    if (presented->tls_flags == 0 || trusted_by_user)
        return nullptr;
    Json problems = Json::array();
    for (auto& text : certificate_problems(presented->tls_flags))
        problems.push_back(std::move(text));
    return Json{{"host", presented->host},
                {"port", presented->port},
                {"subject", presented->subject},
                {"issuer", presented->issuer},
                {"validFrom", presented->valid_from},
                {"validUntil", presented->valid_until},
                {"sha256", certificate_sha256(presented->der)},
                {"problems", std::move(problems)},
                {"changed", decision.has_value()}};
}

Result<std::optional<CertificateDecision>> trust_portal_certificate(std::string_view url,
                                                                    std::string_view sha256) {
    auto endpoint = https_endpoint(url);
    if (!endpoint)
        return fail(endpoint.error());
    if (!*endpoint)
        return std::nullopt;
    const auto& [host, port] = **endpoint;
    auto changed = [&] {
        return fail("The certificate of " + host +
                    " changed while you were deciding. Check it again.");
    };
    auto expected = plain_fingerprint(sha256);
    if (!expected)
        return changed();
    auto presented = fetch_certificate(host, port);
    if (!presented)
        return fail(presented.error());
    if (plain_fingerprint(certificate_sha256(presented->der)) != expected)
        return changed();
    CertificateDecision decision{host, port, presented->pem};
    if (auto recorded = record_certificate_decision(decision); !recorded)
        return fail(recorded.error());
    return decision;
}

} // namespace tessary
