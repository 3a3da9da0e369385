// Server certificates the user decided to trust for a portal, kept per host and port in the
// user's data folder, plus the fingerprint and problem texts shown when asking for a decision.
#pragma once

#include "common/json.hpp"
#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

struct CertificateDecision {
    std::string host; // as the portal address serialises it
    int port = 0;
    std::string pem; // the trusted certificate, PEM encoded
};

// The user's decisions, from $XDG_DATA_HOME/tessary-desktop/certificates.json (or
// ~/.local/share/tessary-desktop/...). A missing or damaged file is no decisions, never a failure.
std::vector<CertificateDecision> load_certificate_decisions();

// Records one decision, replacing any for the same host and port. The file is written atomically,
// readable only by the user, in a folder only the user can enter.
Result<void> record_certificate_decision(const CertificateDecision& decision);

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
// changed), or null for an http address and a trusted certificate. A refused address fails with
// the portal-address text.
Result<Json> describe_portal_certificate(std::string_view url);

// Records the user's trust in the certificate the portal presents now when its fingerprint is
// `sha256` (hex, any case, colons optional), and answers the decision (nullopt for an http
// address, which has no certificate). Any other fingerprint, or one of another shape, fails with
// the text that asks the user to check again.
Result<std::optional<CertificateDecision>> trust_portal_certificate(std::string_view url,
                                                                    std::string_view sha256);

} // namespace tessary
