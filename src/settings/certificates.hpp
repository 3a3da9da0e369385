// Server certificates the user decided to trust for a portal, kept per host and port in the
// user's data folder, plus the fingerprint and problem texts shown when asking for a decision.
#pragma once

#include "common/i18n.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// Where a certificate decision holds: one host and one port. The host is written as an address
// serialises it (an IPv6 address in brackets); the port is the scheme's default when the address
// names none.
struct CertificateSite {
    std::string host;
    int port = 0;
};

// The site of an absolute http or https address with a host; nullopt for anything else.
std::optional<CertificateSite> certificate_site(std::string_view address);

// The host as connections and WebKit's certificate allowance name it: an IPv6 address without
// its brackets, anything else unchanged.
std::string unbracketed_host(std::string_view host);

struct CertificateDecision {
    std::string host; // as CertificateSite writes it
    int port = 0;
    std::string pem; // the trusted certificate, PEM encoded
};

struct CertificateDecisions {
    std::vector<CertificateDecision> list; // every valid decision the file holds
    // The file exists but could not be read, or holds anything but a list of valid decisions.
    bool unreadable = false;
};

// The user's decisions, from $XDG_DATA_HOME/tessary-desktop/certificates.json (or
// ~/.local/share/tessary-desktop/...). A missing file is no decisions; an unreadable one gives
// the valid decisions it holds (often none), never a failure, and is kept aside when the next
// decision is recorded.
CertificateDecisions load_certificate_decisions();

// Records one decision, replacing any for the same host and port. Writers in every process take
// turns through a lock file beside it, so none loses another's decision. An unreadable file is
// first renamed aside with a ".damaged" suffix (never over an earlier one), and its valid
// decisions go on in the new file. The file is written atomically, with mode 0600, in a folder
// only the user can enter.
Result<void> record_certificate_decision(const CertificateDecision& decision);

enum class EarlierDecision { none, this_certificate, another_certificate };

// What the user decided before about the certificate `der` (DER bytes) presented by `host` (as
// CertificateSite writes it) on `port`: trusted this very certificate, trusted another one for
// this host and port, or nothing.
EarlierDecision earlier_certificate_decision(std::string_view host, int port, std::string_view der);

inline constexpr std::string_view unreadable_decisions_text =
    N_("Earlier certificate decisions could not be read.");

// Once in a run, for the first certificate screen after the decisions were found unreadable:
// unreadable_decisions_text. Empty otherwise.
std::string take_unreadable_decisions_notice();

// SHA-256 of the DER certificate as 32 upper-case hex pairs joined by colons, the way
// `openssl x509 -noout -fingerprint -sha256` prints it.
std::string certificate_sha256(std::string_view der);

// The user-facing problem texts for the GTlsCertificateFlags bits set in `tls_flags`, in a fixed
// order (authority, name, not yet valid, expired, revoked, insecure, unchecked).
std::vector<std::string> certificate_problems(unsigned tls_flags);

// The certificate a server presents, as read during one TLS handshake.
struct PresentedCertificate {
    std::string host; // as the portal address serialises it (IPv6 in brackets)
    int port = 0;
    std::string pem;
    std::string der;
    std::string subject, issuer;         // distinguished names
    std::string valid_from, valid_until; // UTC, YYYY-MM-DDTHH:MM:SSZ
    unsigned tls_flags = 0;              // what the system's trust store found wrong; 0 is trusted
};

// Connects to `host` and `port`, makes a TLS handshake checked against the system's trust store and
// reads the server's certificate. Connecting and the handshake together are given 10 seconds.
// Fails with "Could not reach {host}:{port}: {error}".
Result<PresentedCertificate> fetch_certificate(std::string_view host, int port);

// The description of the certificate an https portal presents when neither the system nor the
// user trusts it (keys host, port, subject, issuer, validFrom, validUntil, sha256, problems,
// changed, and notice: take_unreadable_decisions_notice's text), or null for an http address and a
// trusted certificate. A refused address fails with
// the portal-address text.
Result<Json> describe_portal_certificate(std::string_view url);

// Records the user's trust in the certificate the portal presents now when its fingerprint is
// `sha256` (hex, any case, colons optional), and answers the decision (nullopt for an http
// address, which has no certificate). Any other fingerprint, or one of another shape, fails with
// the text that asks the user to check again.
Result<std::optional<CertificateDecision>> trust_portal_certificate(std::string_view url,
                                                                    std::string_view sha256);

} // namespace tessary
