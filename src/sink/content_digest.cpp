#include "sink/content_digest.hpp"

#include "common/fs.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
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

// The thread is the last member, so it is asked to stop (which wakes its wait) and joined before
// anything it uses is destroyed.
DigestPipeline::DigestPipeline() : thread_([this](std::stop_token stop) { run(stop); }) {}

DigestPipeline::Ticket DigestPipeline::begin() {
    return ++current_;
}

void DigestPipeline::add(std::span<const char> chunk) {
    std::vector<char> bytes;
    {
        std::unique_lock lock(mutex_);
        // A chunk larger than the limit on its own still goes, once nothing else waits.
        auto fits = [&] {
            return bytes_waiting_ == 0 || bytes_waiting_ + chunk.size() <= bytes_waiting_limit;
        };
        if (!fits()) {
            // The thread may be asleep below its wake-up mark: it must make room.
            work_.notify_one();
            ++callers_waiting_;
            progress_.wait(lock, fits);
            --callers_waiting_;
        }
        if (!spare_.empty()) {
            bytes = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    bytes.assign(chunk.begin(), chunk.end());
    post({.ticket = current_, .bytes = std::move(bytes)});
}

void DigestPipeline::end() {
    post({.ticket = current_, .last = true});
}

void DigestPipeline::wake() {
    work_.notify_one();
}

ContentDigest DigestPipeline::take(Ticket ticket) {
    std::unique_lock lock(mutex_);
    if (!done_.contains(ticket)) {
        work_.notify_one();
        ++callers_waiting_;
        progress_.wait(lock, [&] { return done_.contains(ticket); });
        --callers_waiting_;
    }
    auto node = done_.extract(ticket);
    return node.mapped();
}

void DigestPipeline::post(Job job) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        bytes_waiting_ += job.bytes.size();
        jobs_.push_back(std::move(job));
        // Waking the thread for every small file cost more than digesting it: it is woken once
        // enough waits to be worth it, and by wake() and take().
        wake = bytes_waiting_ >= wake_bytes;
    }
    if (wake)
        work_.notify_one();
}

void DigestPipeline::run(std::stop_token stop) {
    // Kept spare buffers: enough to keep the limit's worth of chunks in flight without allocating.
    constexpr std::size_t spare_limit = 32;
    Sha256 sha;
    Ticket digesting = 0;
    std::unique_lock lock(mutex_);
    while (work_.wait(lock, stop, [&] { return !jobs_.empty(); })) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        if (job.ticket != digesting) {
            sha.reset(); // the chunks of a file that was never ended
            digesting = job.ticket;
        }
        sha.update(job.bytes.data(), job.bytes.size());
        std::optional<ContentDigest> digest;
        if (job.last)
            digest = sha.finish();
        lock.lock();
        bytes_waiting_ -= job.bytes.size();
        if (digest) {
            done_.emplace(job.ticket, *digest);
            digesting = 0;
        }
        if (job.bytes.capacity() > 0 && spare_.size() < spare_limit) {
            job.bytes.clear();
            spare_.push_back(std::move(job.bytes));
        }
        // Only a caller that waits is woken, for room or for a digest.
        if (callers_waiting_ > 0)
            progress_.notify_all();
    }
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
