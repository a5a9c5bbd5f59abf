#pragma once
// A descriptor with one owner: closed once, when the owner lets it go.
// Moving hands it over and leaves -1 behind, so that no two owners ever
// close the same number (which, once reused, would be someone else's).
#include <utility>

namespace marrowfen {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // The caller owns it from now on.
    int release() { return std::exchange(fd_, -1); }
    // Closes the one held (unless it is fd itself) and holds fd. Answers
    // close's result, 0 when nothing was closed.
    int reset(int fd = -1) {
        int old = std::exchange(fd_, fd);
        // Holding it again must not close it under the new holder.
        return old < 0 || old == fd ? 0 : closeHeld(old);
    }

private:
    static int closeHeld(int fd);
    int fd_ = -1;
};

}  // namespace marrowfen
