// Options that every command of kestrovectl shares, and its exit status.
#pragma once

#include <cstdio>
#include <string>

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // no answer, a missing or foreign file, any other failure
inline constexpr int EXIT_USAGE = 2;   // a bad command line

inline constexpr double DEFAULT_TIMEOUT_SECONDS = 5.0;

struct ToolOptions {
    double timeoutSeconds = DEFAULT_TIMEOUT_SECONDS;
    bool bytes = false;  // exact byte counts in place of IEC units
    bool si = false;     // decimal units (kB, MB, GB) in place of binary ones
};

// Says what failed, as every message of the tool says it, and gives the exit
// status.
inline int fail(const std::string& message, int status = EXIT_FAILED) {
    std::fprintf(stderr, "kestrovectl: %s\n", message.c_str());
    return status;
}
