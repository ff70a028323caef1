// Small helpers shared by the benchmark programs: a monotonic clock, sample
// statistics, a command-line count, a temporary phone layout and a file read
// into the page cache.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// A Unix-domain address for a host path; ends the program when it does not fit.
inline sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "path too long: %s\n", path.c_str());
        std::exit(1);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

inline int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The p-th quantile (0..1) of the samples, in microseconds.
inline double quantileUs(std::vector<int64_t> samples, double p) {
    if (samples.empty())
        return 0.0;
    const auto index = static_cast<size_t>(std::llround(p * static_cast<double>(samples.size() - 1)));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
    return static_cast<double>(samples[index]) / 1000.0;
}

inline double medianUs(const std::vector<int64_t>& samples) {
    return quantileUs(samples, 0.5);
}

// One line: "label  median  p10  p90" in microseconds.
inline void printTimes(const char* label, const std::vector<int64_t>& samples) {
    std::printf("  %-34s median %8.2f us   p10 %8.2f   p90 %8.2f   (%zu calls)\n", label, medianUs(samples),
                quantileUs(samples, 0.1), quantileUs(samples, 0.9), samples.size());
}

inline void printRatio(const char* label, double ratio, double target) {
    if (target > 0)
        std::printf("  %-34s %.3f  (target <= %.2f: %s)\n", label, ratio, target, ratio <= target ? "met" : "NOT MET");
    else
        std::printf("  %-34s %.3f\n", label, ratio);
}

// Command line: "--iterations N", and "--no-pin" where the program pins
// its processes to processors. Exits with a usage message on anything else.
struct Options {
    long iterations;
    bool pin = true;
};

inline Options parseOptions(int argc, char** argv, long defaultIterations, bool pinning = false) {
    Options options{defaultIterations};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            options.iterations = std::strtol(argv[++i], &end, 10);
            if (errno == 0 && end != argv[i] && *end == '\0' && options.iterations > 0)
                continue;
        } else if (pinning && std::strcmp(argv[i], "--no-pin") == 0) {
            options.pin = false;
            continue;
        }
        std::fprintf(stderr, "usage: %s [--iterations N]%s\n", argv[0], pinning ? " [--no-pin]" : "");
        std::exit(2);
    }
    return options;
}

// A short folder below /tmp (sun_path holds 108 bytes) with the phone's
// folders that the daemon expects; removed when destroyed.
class PhoneRoot {
public:
    PhoneRoot() {
        char pattern[] = "/tmp/kvb.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = pattern;
        for (const char* folder : {"/private/var/mobile/Documents", "/private/var/mobile/Library/Preferences",
                                   "/Applications/Kestrove.app", "/tmp"})
            std::filesystem::create_directories(path_ + folder);
    }
    ~PhoneRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PhoneRoot(const PhoneRoot&) = delete;
    PhoneRoot& operator=(const PhoneRoot&) = delete;

    const std::string& path() const { return path_; }
    std::string host(const std::string& phonePath) const { return path_ + phonePath; }

private:
    std::string path_;
};

// Reads a whole file once with plain reads, so that its pages are in the
// page cache; false when it cannot be read.
inline bool readWholeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<char> block(size_t{1} << 20);
    ssize_t got;
    while ((got = read(fd, block.data(), block.size())) > 0) {
    }
    close(fd);
    return got == 0;
}

}  // namespace bench
