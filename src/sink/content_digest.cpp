#include "sink/content_digest.hpp"

#include "common/fs.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace tessary {

void Sha256::Free::operator()(EVP_MD_CTX* context) const {
    EVP_MD_CTX_free(context);
}

namespace {

// The SHA-256 implementation, looked up once: a lookup on every start costs more than the digest
// of a small file.
const EVP_MD* sha256_method() {
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method;
}

} // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // Only an allocation can fail here, and the project treats that as fatal like any other.
    if (!context_ || !sha256_method())
        std::abort();
    reset();
}

void Sha256::reset() {
    EVP_DigestInit_ex2(context_.get(), sha256_method(), nullptr);
}

void Sha256::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(context_.get(), data, size);
}

ContentDigest Sha256::finish() {
    ContentDigest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    reset();
    return digest;
}

std::string digest_hex(const ContentDigest& digest) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (std::uint8_t byte : digest) {
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 15]);
    }
    return text;
}

Result<ContentDigest> digest_of_fd(int fd, const std::function<bool(std::size_t)>& on_read) {
    Sha256 sha;
    // Left uninitialised: zeroing a whole megabyte cost more than reading a small file.
    constexpr std::size_t buffer_size = 1 << 20;
    auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
    for (;;) {
        ssize_t n = ::read(fd, buffer.get(), buffer_size);
        if (n > 0) {
            sha.update(buffer.get(), static_cast<std::size_t>(n));
            if (on_read && !on_read(static_cast<std::size_t>(n)))
                return fail("stopped");
            continue;
        }
        if (n == 0)
            return sha.finish();
        if (errno != EINTR)
            return fail(system_error_text(errno));
    }
}

} // namespace tessary
