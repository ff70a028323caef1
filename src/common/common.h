// Shared constants and helpers of every subsystem: the data folder, the
// data-file opener, the boot time, the log interval and the stop flag.
#pragma once

#include <bit>
#include <csignal>
#include <cstdint>
#include <cstdio>

// Every record of the files and the socket is written as its in-memory byte
// image: that image is little-endian only on a little-endian machine.
static_assert(std::endian::native == std::endian::little,
              "records are stored as little-endian byte images");

inline constexpr const char* DATA_FOLDER = "/private/var/mobile/Documents/Kestrove";

// Seconds a main-loop wait lasts, and the log interval of its samples.
inline constexpr uint32_t LOG_INTERVAL = 30;

// Set to 1 by a stop signal or by CMD_STOP; never cleared.
extern volatile std::sig_atomic_t stopRequested;

// Opens the file `name` in DATA_FOLDER with a standard stream mode ("r", "rb",
// "rb+", "wb+", ...), creating the folder (mode 0777) when it is missing.
// Never follows a symbolic link at the file itself. Returns nullptr on any
// failure or when `name` or `mode` is missing.
FILE* openDataFile(const char* name, const char* mode);

// Time of the last boot in seconds since the epoch, 0 when it cannot be
// learnt. Cached once known; the system is asked again while it is still 0.
int32_t bootTime();

// Forgets the cached boot time (tests that show the process another boot).
void resetBootTimeCache();
