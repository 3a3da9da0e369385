// The one owning file-descriptor type of the project: closes its descriptor when it goes away,
// moves but never copies. -1 means "owns nothing".
#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace tessary {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }

    // Closes what it owns (if anything) and takes `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

    // Closes now and answers the error close gives, or 0 (write-back failures surface here on
    // some file systems; EINTR still closed the descriptor on Linux).
    int close_checked() {
        if (fd_ < 0)
            return 0;
        int result = ::close(std::exchange(fd_, -1));
        return result == 0 || errno == EINTR ? 0 : errno;
    }

  private:
    int fd_ = -1;
};

} // namespace tessary
