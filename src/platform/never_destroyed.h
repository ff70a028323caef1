// An object of static storage that lives until the process is gone: made
// with the other static objects, never destroyed. For the state that the
// detached alert thread reads (the test seam, the host root, the preferred
// languages): nothing waits for that thread at shutdown, and exit() runs the
// destructors of static objects while it may still be running.
#pragma once

namespace platform {

template <typename T>
class NeverDestroyed {
public:
    constexpr NeverDestroyed() : value_() {}
    // The union member is left alone: its storage, and everything it owns,
    // stays valid to the end.
    ~NeverDestroyed() {}
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& get() { return value_; }

private:
    union {
        T value_;
    };
};

}  // namespace platform
