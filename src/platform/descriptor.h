// A file descriptor owned by one scope, closed with it: one class for the
// daemon, its alert program and kestrovectl.
#pragma once

#include <unistd.h>

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    // Closes now, ignoring the result.
    void reset() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    // Hands the descriptor on; this object no longer closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now; false when the close reports an error (a lost write).
    bool closeNow() { return close(release()) == 0; }

private:
    int fd_;
};
