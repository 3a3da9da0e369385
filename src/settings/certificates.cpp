/*
 * Keeps the user's per-site certificate decisions in a JSON file and asks live portals which
 * certificate they present. An https address is reduced to a host and port, a TLS handshake that
 * accepts whatever it is shown captures the certificate, and the stored decision for that pair
 * settles whether there is anything to ask the user. Accepting a certificate makes a second
 * connection and stores what it presents only if its SHA-256 still equals the one handed in.
 * Decisions are matched by exact host text and port, with at most one kept per pair. Writers take
 * a lock file around their read, change and write, while plain loads take no lock.
 */
#include "settings/certificates.hpp"
#include "common/i18n.hpp"

#include "common/fs.hpp"
#include "common/gobject_ptr.hpp"
#include "common/unique_fd.hpp"
#include "settings/portal_address.hpp"
#include "settings/url.hpp"

#include <gio/gio.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace tessary {

namespace {

// Nothing when the data folder cannot be determined; loading treats that as no decisions, while
// recording reports it as an error.
std::optional<fs::path> decisions_file() {
    auto folder = application_data_folder();
    if (!folder)
        return std::nullopt;
    return *folder / "certificates.json";
}

// Checks every type before converting, because a JSON getter throws on a value of the wrong type.
// A missing or empty host or pem refuses the whole entry, which makes read_decisions mark the file
// unreadable.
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
    // Read as long long so that the range test comes before the narrowing to int: 4294967739 is
    // 2^32 + 443 and could otherwise pass as port 443.
    auto number = port->get<long long>();
    if (number < 1 || number > 65535)
        return std::nullopt;
    return CertificateDecision{host->get<std::string>(), static_cast<int>(number),
                               pem->get<std::string>()};
}

// Decisions read from a file found unreadable, and the notice about it not shown yet.
enum class Notice { none, pending, given };
// Moves from none to pending to given and never back, so the notice is handed out at most once in
// the life of the process. Atomic because loads may run on different threads.
std::atomic<Notice> unreadable_notice{Notice::none};

// The valid decisions in `file`, later entries for a host and port replacing earlier ones. A file
// that exists but cannot be read, is not a list of decisions or has any entry that is not a
// valid decision is unreadable: rewriting it as it reads would lose what it holds.
CertificateDecisions read_decisions(const fs::path& file) {
    CertificateDecisions decisions;
    auto text = read_file(file);
    if (!text) {
        struct stat info {};
        // A file that is simply absent gives ENOENT and counts as an empty, readable list. A file
        // that exists but could not be read, a dangling link (lstat does not follow it) or any
        // other lookup error counts as unreadable.
        decisions.unreadable = ::lstat(file.c_str(), &info) == 0 || errno != ENOENT;
        return decisions;
    }
    // With exceptions turned off, a parse error yields a discarded value, which is not an object
    // and so falls into the unreadable case below.
    Json document = Json::parse(*text, nullptr, false);
    if (!document.is_object() || !document.contains("certificates") ||
        !document["certificates"].is_array()) {
        decisions.unreadable = true;
        return decisions;
    }
    for (const auto& entry : document["certificates"]) {
        auto decision = decision_from_json(entry);
        if (!decision) {
            // The loop goes on after a bad entry, so the valid decisions around it still apply and
            // are carried into the next file written.
            decisions.unreadable = true;
            continue;
        }
        std::erase_if(decisions.list, [&](const CertificateDecision& known) {
            return known.host == decision->host && known.port == decision->port;
        });
        decisions.list.push_back(std::move(*decision));
    }
    return decisions;
}

// Renames the unreadable `file` to "<name>.damaged" (or ".damaged.2" and on when that is taken),
// never replacing an earlier copy, so the user can still recover what it held.
Result<void> keep_aside(const fs::path& file) {
    // The first try is "certificates.json.damaged", the second "certificates.json.damaged.2", up
    // to ".damaged.100". Any error other than a taken name ends the search at once, and a hundred
    // taken names end in the EEXIST text.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        fs::path aside = file;
        aside += attempt == 1 ? ".damaged" : ".damaged." + std::to_string(attempt);
        // RENAME_NOREPLACE makes the kernel test for the name and rename in one step; a separate
        // existence test would leave a gap in which another process could create that name and
        // lose its copy.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return {};
        if (errno != EEXIST)
            return fail(system_error_text(errno));
    }
    return fail(system_error_text(EEXIST));
}

// Holds an exclusive flock on the decisions' lock file while it lives. flock locks belong to
// the open file, so this orders threads of one process as well as separate processes.
Result<UniqueFd> lock_decisions(const fs::path& folder) {
    // The lock has a file of its own because keep_aside renames the data file, and a flock would
    // follow the renamed file while the next writer locked a new one. Closing the returned
    // descriptor releases the lock.
    const fs::path name = folder / "certificates.json.lock";
    UniqueFd lock(::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock)
        return fail(system_error_text(errno));
    // A signal can interrupt the wait with EINTR, which only means trying again; any other error
    // gives up without the lock.
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return fail(system_error_text(errno));
    return lock;
}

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

// Every way the attempt can end passes through here. A timeout shows up as a cancellation error,
// so `timed_out` picks the clearer text. If the handshake completed before the cancellation
// reached it, there is no error and the result stands.
void finish(Handshake& handshake, const GError* error) {
    if (error)
        handshake.error = handshake.timed_out ? _("no answer within 10 seconds") : error->message;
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

// Second step of the chain: wraps the connected socket in TLS and starts the handshake, whose end
// on_handshake reports. The TLS stream keeps its own reference to the socket connection, so the
// local one may go when this returns.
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
    // Must be connected before the handshake starts. Without it GIO would fail the handshake on a
    // certificate the system rejects, which is the very kind the user has to be shown.
    g_signal_connect(tls, "accept-certificate", G_CALLBACK(accept_any_certificate), nullptr);
    g_tls_connection_handshake_async(handshake.tls.get(), G_PRIORITY_DEFAULT, handshake.cancellable,
                                     on_handshake, &handshake);
}

// Does not set `done` itself: cancelling makes the pending connect or handshake finish with an
// error, and its callback then ends the wait. That way no operation is abandoned halfway.
gboolean on_time_limit(gpointer data) {
    auto& handshake = *static_cast<Handshake*>(data);
    handshake.timed_out = true;
    g_cancellable_cancel(handshake.cancellable);
    return G_SOURCE_REMOVE;
}

// A missing time gives empty text. Times are converted to UTC first, so 01:30 at +02:00 is written
// as 23:30 of the day before, with a Z.
std::string utc_text(GDateTime* time) {
    if (!time)
        return "";
    g_autoptr(GDateTime) utc = g_date_time_to_utc(time);
    g_autofree char* text = g_date_time_format(utc, "%Y-%m-%dT%H:%M:%SZ");
    return text ? text : "";
}

// DER is binary and may hold zero bytes, so the string is built from pointer and length. An absent
// certificate property gives an empty string.
std::string der_of(GTlsCertificate* certificate) {
    g_autoptr(GByteArray) der = nullptr;
    g_object_get(certificate, "certificate", &der, nullptr);
    return der ? std::string(reinterpret_cast<const char*>(der->data), der->len) : "";
}

// Decisions are stored as PEM but compared as DER, so differences in line breaks or surrounding
// text do not make the same certificate look changed.
std::optional<std::string> der_of_pem(const std::string& pem) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsCertificate) certificate =
        g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
    if (!certificate)
        return std::nullopt;
    return der_of(certificate);
}

// nullopt for an http address; the refusal text for anything that is not a portal address.
Result<std::optional<CertificateSite>> https_site(std::string_view address_text) {
    auto address = normalize_portal_url(address_text);
    if (!address)
        return fail(address.error());
    auto site = certificate_site(*address);
    if (!site)
        return fail(std::string(_(incomplete_address_text.data())));
    // Tested only after the host and port were found, so an incomplete http address is still
    // refused instead of being passed over as one without a certificate.
    if (!address->starts_with("https:"))
        return std::nullopt;
    return site;
}

// Upper-case hex digits without separators, or nullopt for anything but 64 hex digits with
// optional colons.
std::optional<std::string> plain_fingerprint(std::string_view text) {
    // "ab:cd" becomes "ABCD", which is then refused for having 4 digits instead of 64. Both sides
    // of a comparison go through here, so case and colons never decide it.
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

} // namespace

// Fills in the scheme's default port, 443 for https and 80 for http, so an address with the
// default port written out and one without it lead to the same stored decision.
std::optional<CertificateSite> certificate_site(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed || !parsed->host || parsed->host->empty() ||
        (parsed->scheme != "http" && parsed->scheme != "https"))
        return std::nullopt;
    return CertificateSite{*parsed->host,
                           parsed->port.value_or(parsed->scheme == "https" ? 443 : 80)};
}

// Turns "[::1]" into "::1", the form a network address wants. Only the connection uses it; the
// stored and reported host keeps its brackets.
std::string unbracketed_host(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

CertificateDecisions load_certificate_decisions() {
    auto file = decisions_file();
    if (!file)
        return {};
    auto decisions = read_decisions(*file);
    if (decisions.unreadable) {
        // A failed exchange writes the current value into its first argument, which therefore has
        // to be a local variable. Once the state is pending or given, further loads leave it
        // alone.
        Notice none = Notice::none;
        unreadable_notice.compare_exchange_strong(none, Notice::pending);
    }
    return decisions;
}

std::string take_unreadable_decisions_notice() {
    Notice pending = Notice::pending;
    return unreadable_notice.compare_exchange_strong(pending, Notice::given)
               ? std::string(_(unreadable_decisions_text.data()))
               : std::string();
}

// The first match is the only one, as read_decisions keeps one entry per host and port. A stored
// PEM that no longer parses gives no DER, which equals nothing, so it counts as another
// certificate and the user is asked again.
EarlierDecision earlier_certificate_decision(std::string_view host, int port,
                                             std::string_view der) {
    for (const auto& decision : load_certificate_decisions().list)
        if (decision.host == host && decision.port == port)
            return der_of_pem(decision.pem) == der ? EarlierDecision::this_certificate
                                                   : EarlierDecision::another_certificate;
    return EarlierDecision::none;
}

Result<void> record_certificate_decision(const CertificateDecision& decision) {
    auto folder = application_data_folder();
    if (!folder)
        return fail(_("Could not find this user's data folder."));
    std::error_code error;
    fs::create_directories(folder->parent_path(), error);
    if (error)
        return fail(_("Could not save the certificate decision: ") + error.message());
    // An existing folder is fine, but mkdir leaves its mode untouched, so the chmod after it
    // brings an older, more open folder down to its owner alone.
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST)
        return fail(_("Could not save the certificate decision: ") + system_error_text(errno));
    if (::chmod(folder->c_str(), 0700) != 0)
        return fail(_("Could not save the certificate decision: ") + system_error_text(errno));

    // Held until this function returns. If it covered only the write, two writers could both read
    // the old list, and the second would drop the decision the first had just added.
    auto lock = lock_decisions(*folder);
    if (!lock)
        return fail(_("Could not save the certificate decision: ") + lock.error());
    const fs::path file = *folder / "certificates.json";
    auto decisions = read_decisions(file);
    // The valid decisions go on in the new file; the old one stays as it was, beside it.
    if (decisions.unreadable)
        if (auto kept = keep_aside(file); !kept)
            return fail(_("Could not save the certificate decision: ") + kept.error());
    // Dropping the old entry for this host and port before appending lets a renewed certificate
    // replace its predecessor instead of piling up beside it.
    std::erase_if(decisions.list, [&](const CertificateDecision& known) {
        return known.host == decision.host && known.port == decision.port;
    });
    decisions.list.push_back(decision);
    Json list = Json::array();
    for (const auto& known : decisions.list)
        list.push_back({{"host", known.host}, {"port", known.port}, {"pem", known.pem}});
    Json document = {{"certificates", list}};
    // 0600 whatever mode the file had: the user's decisions are theirs alone, and a file its owner
    // cannot read would lose them at the next start.
    if (auto written = write_file_atomically(file, document.dump(2) + "\n", 0600); !written)
        return fail(_("Could not save the certificate decision: ") + written.error());
    return {};
}

// A SHA-256 digest has 32 bytes, so the text is 64 upper-case digits and 31 colons, 95 characters
// in all. A byte of 175 is written as "AF": the high four bits give A, the low four F.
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

// One text for each flag that is set, in table order: 9 is unknown authority (1) plus expired (8)
// and gives two sentences. N_ only marks the table's texts for translation; the lookup happens at
// call time, in the language then in use.
std::vector<std::string> certificate_problems(unsigned tls_flags) {
    static constexpr struct {
        unsigned flag;
        const char* text;
    } problems[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA,
         N_("It is not signed by an authority this computer trusts.")},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, N_("It was issued for another name.")},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, N_("It is not valid yet.")},
        {G_TLS_CERTIFICATE_EXPIRED, N_("It has expired.")},
        {G_TLS_CERTIFICATE_REVOKED, N_("It has been revoked.")},
        {G_TLS_CERTIFICATE_INSECURE, N_("It uses an insecure algorithm.")},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, N_("It could not be checked.")},
    };
    std::vector<std::string> texts;
    for (const auto& problem : problems)
        if (tls_flags & problem.flag)
            texts.emplace_back(_(problem.text));
    return texts;
}

// Blocks the calling thread until the handshake ends or the time limit cancels it. The limit is
// one timer over connecting and handshake together, not one for each. A certificate the system
// rejects is still a success here, with the reasons in tls_flags.
Result<PresentedCertificate> fetch_certificate(std::string_view host, int port) {
    auto unreachable = [&](std::string_view reason) {
        return fail(
            tr_format(_("Could not reach {host}:{port}: {reason}"),
                      {{"host", host}, {"port", std::to_string(port)}, {"reason", reason}}));
    };
    // A context of its own, so the handshake runs the same on the UI thread, a worker thread
    // and in the headless runner, and nothing of it is left behind.
    g_autoptr(GMainContext) context = g_main_context_new();
    // GIO delivers an operation's callbacks to the context that was the thread's default when it
    // was started, so this has to come before the connect call.
    g_main_context_push_thread_default(context);
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    // Serves twice: as the address to connect to and as the name the certificate is checked
    // against, which is where a bad identity flag comes from.
    g_autoptr(GSocketConnectable) identity =
        g_network_address_new(unbracketed_host(host).c_str(), static_cast<guint16>(port));
    Handshake handshake{identity, cancellable, {}, std::nullopt, false, false};

    g_autoptr(GSource) limit = g_timeout_source_new_seconds(connection_limit_seconds);
    g_source_set_callback(limit, on_time_limit, &handshake, nullptr);
    g_source_attach(limit, context);
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_socket_client_connect_async(client, identity, cancellable, on_connected, &handshake);
    while (!handshake.done)
        g_main_context_iteration(context, TRUE);
    // The timer holds a pointer to the local handshake and must not fire during the draining below
    // or after it.
    g_source_destroy(limit);

    std::optional<PresentedCertificate> presented;
    if (!handshake.error) {
        GTlsCertificate* certificate = g_tls_connection_get_peer_certificate(handshake.tls.get());
        if (!certificate) {
            handshake.error = _("the server presented no certificate");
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
    // Released before the draining loop so that any work its closing leaves on this context is
    // still carried out there.
    handshake.tls.reset();
    // Let cancelled or closing operations finish their callbacks before the context goes.
    while (g_main_context_iteration(context, FALSE))
        ;
    // Nothing returns between the push and this pop, so the thread's default context is restored
    // on failure too. A new early return above would leave the private context in place for the
    // caller's later GIO work.
    g_main_context_pop_thread_default(context);
    if (!presented)
        return unreachable(*handshake.error);
    return std::move(*presented);
}

// A null answer means there is nothing to ask: the address is http, the system accepts the
// certificate, or the user already accepted this very one. Otherwise the object describes the
// certificate, and "changed" is true when a different one was accepted for this host and port
// before.
Result<Json> describe_portal_certificate(std::string_view url) {
    auto site = https_site(url);
    if (!site)
        return fail(site.error());
    if (!*site)
        return nullptr;
    auto presented = fetch_certificate((*site)->host, (*site)->port);
    if (!presented)
        return fail(presented.error());
    // This lookup loads the decisions and may set the unreadable notice pending, so it has to
    // precede the take in the object below. When null is returned instead, the notice stays
    // pending for a later call.
    const EarlierDecision earlier =
        earlier_certificate_decision(presented->host, presented->port, presented->der);
    if (presented->tls_flags == 0 || earlier == EarlierDecision::this_certificate)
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
                {"changed", earlier == EarlierDecision::another_certificate},
                {"notice", take_unreadable_decisions_notice()}};
}

// Returns the recorded decision, or nullopt for an http address, where there is nothing to trust.
// Nothing is stored on any failure before the recording step.
Result<std::optional<CertificateDecision>> trust_portal_certificate(std::string_view url,
                                                                    std::string_view sha256) {
    auto site = https_site(url);
    if (!site)
        return fail(site.error());
    if (!*site)
        return std::nullopt;
    const auto& [host, port] = **site;
    auto changed = [&] {
        return fail(tr_format(
            _("The certificate of {host} changed while you were deciding. Check it again."),
            {{"host", host}}));
    };
    // A malformed fingerprint cannot match any certificate, so it gets the same answer as a
    // changed one, without a connection being made.
    auto expected = plain_fingerprint(sha256);
    if (!expected)
        return changed();
    auto presented = fetch_certificate(host, port);
    if (!presented)
        return fail(presented.error());
    // The certificate is fetched afresh, so this comparison ties what gets stored to the
    // fingerprint passed in. Without it, a server that switched certificates between the two
    // connections would have the new one recorded unseen.
    if (plain_fingerprint(certificate_sha256(presented->der)) != expected)
        return changed();
    CertificateDecision decision{host, port, presented->pem};
    if (auto recorded = record_certificate_decision(decision); !recorded)
        return fail(recorded.error());
    return decision;
}

} // namespace tessary
