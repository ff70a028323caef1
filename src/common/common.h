// Shared constants of every subsystem: the byte order of the records, the
// log interval and the boot time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Every record of the files and the socket is written as its in-memory byte
// image: that image is little-endian only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "records are stored as little-endian byte images");

// The longest a main-loop wait lasts (the idle sample is due this long
// after the latest sample), and the log interval of its samples.
inline constexpr uint32_t LOG_INTERVAL = 30;

// Time of the last boot in seconds since the epoch, 0 when it cannot be
// learnt. Cached once known; the system is asked again while it is still 0.
int32_t bootTime();

// Forgets the cached boot time (tests that show the process another boot).
void resetBootTimeCache();
