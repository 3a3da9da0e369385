// SHA-256 of a file's content, computed piece by piece while the file is read (OpenSSL's EVP
// interface, which uses the processor's SHA instructions where it has them).
#pragma once

#include "common/result.hpp"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Takes the digests of the files a staging copies on a thread of its own, so that digesting
// overlaps the copying: the copy hands over each chunk as it reads it and asks for a file's digest
// only when it needs it, by then usually ready. SHA-256 is slower than a copy from the page
// cache, so a copy that waited for each chunk's digest would take their sum instead of the
// longer of the two.
// Thread rules: the members are called from one thread, the staging's; the digests are taken on
// the pipeline's own thread, started by the constructor and stopped by the destructor, which
// first lets it finish the work still waiting. Chunks are copied as they are handed over; at most
// `bytes_waiting_limit` bytes wait at a time, and add() waits while more would.
class DigestPipeline {
  public:
    using Ticket = std::uint64_t;
    static constexpr std::size_t bytes_waiting_limit = 16 << 20;
    static constexpr std::size_t wake_bytes = 1 << 20;

    DigestPipeline();
    DigestPipeline(const DigestPipeline&) = delete;
    DigestPipeline& operator=(const DigestPipeline&) = delete;

    // Starts a new file, whose chunks follow; an earlier file that was not ended is forgotten.
    Ticket begin();
    // The current file's next chunk.
    void add(std::span<const char> chunk);
    // The current file is complete: its digest can be taken.
    void end();
    // Has the thread start on whatever waits, ahead of the take() calls to come, so that their
    // digests are taken while the caller does other work.
    void wake();
    // Waits for the digest of a file that was ended, and answers it (once per ticket).
    ContentDigest take(Ticket ticket);

  private:
    struct Job {
        Ticket ticket = 0;
        std::vector<char> bytes{};
        bool last = false;
    };
    void post(Job job);
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any work_; // the thread waits here for jobs
    std::condition_variable progress_; // add() for room, take() for a digest
    std::size_t callers_waiting_ = 0;  // on progress_
    std::deque<Job> jobs_;
    std::size_t bytes_waiting_ = 0;
    std::vector<std::vector<char>> spare_; // buffers of digested chunks, kept for new ones
    std::map<Ticket, ContentDigest> done_;
    Ticket current_ = 0;
    std::jthread thread_; // last: started once everything it uses exists
};

// Reads `fd` from its current offset to its end and answers the digest of what it read, or the
// system's description of a failed read. `on_read`, when given, is told the size of each piece
// read and ends the reading early by answering false (the answer is then "stopped").
Result<ContentDigest> digest_of_fd(int fd,
                                   const std::function<bool(std::size_t)>& on_read = nullptr);

} // namespace tessary
