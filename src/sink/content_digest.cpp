#include "sink/content_digest.hpp"

#include "common/fs.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace tessary {

void Sha256::Free::operator()(EVP_MD_CTX* context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // Only an allocation can fail here, and the project treats that as fatal like any other.
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        std::abort();
}

void Sha256::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(context_.get(), data, size);
}

ContentDigest Sha256::finish() {
    ContentDigest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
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

Result<ContentDigest> digest_of_fd(int fd) {
    Sha256 sha;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            sha.update(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return sha.finish();
        if (errno != EINTR)
            return fail(system_error_text(errno));
    }
}

} // namespace tessary
