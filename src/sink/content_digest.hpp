// SHA-256 of a file's content, computed piece by piece while the file is read (OpenSSL's EVP
// interface, which uses the processor's SHA instructions where it has them).
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tessary {

using ContentDigest = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal, 64 characters.
std::string digest_hex(const ContentDigest& digest);

class Sha256 {
  public:
    Sha256();
    Sha256(Sha256&&) noexcept = default;
    Sha256& operator=(Sha256&&) noexcept = default;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest of everything given so far; the object then starts over.
    ContentDigest finish();
    // Forgets what was given so far.
    void reset();

  private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const;
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// Reads `fd` from its current offset to its end and answers the digest of what it read, or the
// system's description of a failed read. `on_read`, when given, is told the size of each piece
// read and ends the reading early by answering false (the answer is then "stopped").
Result<ContentDigest> digest_of_fd(int fd,
                                   const std::function<bool(std::size_t)>& on_read = nullptr);

} // namespace tessary
