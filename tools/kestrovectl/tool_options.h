// Options that every command of kestrovectl shares.
#pragma once

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // no answer, a missing or foreign file, any other failure
inline constexpr int EXIT_USAGE = 2;   // a bad command line

inline constexpr double DEFAULT_TIMEOUT_SECONDS = 5.0;

struct ToolOptions {
    double timeoutSeconds = DEFAULT_TIMEOUT_SECONDS;
    bool bytes = false;  // exact byte counts in place of IEC units
};
