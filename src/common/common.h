// Shared constants and helpers of every subsystem: the data folder, the
// data-file opener, the boot time, the log interval and the stop flag.
#pragma once

#include <bit>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Every record of the files and the socket is written as its in-memory byte
// image: that image is little-endian only on a little-endian machine.
static_assert(std::endian::native == std::endian::little,
              "records are stored as little-endian byte images");

inline constexpr const char* DATA_FOLDER = "/private/var/mobile/Documents/Kestrove";

// The longest a main-loop wait lasts (the idle sample is due this long
// after the latest sample), and the log interval of its samples.
inline constexpr uint32_t LOG_INTERVAL = 30;

// Set to 1 by a stop signal or by CMD_STOP; never cleared.
extern volatile std::sig_atomic_t stopRequested;

// Every file operation below reaches DATA_FOLDER through openDataFolder and
// names the file relative to it: a symbolic link planted at the folder's name
// or at a file's name is never followed, and such a folder counts as one
// that cannot be opened.

// Opens the file `name` in DATA_FOLDER with a standard stream mode ("r", "rb",
// "rb+", "wb+", ...), creating the folder (mode 0777) when it is missing.
// Only a regular file is opened: a FIFO, device, socket or folder at the name
// is refused without blocking and, for a "w" mode, without being truncated.
// Returns nullptr on any failure or when `name` or `mode` is missing.
FILE* openDataFile(const char* name, const char* mode);

// Opens DATA_FOLDER itself as a directory, never through a symbolic link
// planted at its name; with `create`, makes it first (mode 0777) when it is
// missing. The descriptor (close-on-exec) belongs to the caller; -1 when the
// folder cannot be opened.
int openDataFolder(bool create);

// Replaces the file `name` in DATA_FOLDER with `size` bytes of `data` as a
// whole: they are written to a new file beside it (never through a link,
// mode 0666 less the umask), flushed to the disk and renamed over `name`, so
// that a crash leaves the old file or the new one, never a torn one. Creates
// the folder when it is missing. 0 on success; -1 with `name` as it was and
// no new file left behind.
int replaceDataFile(const char* name, const void* data, size_t size);

// Writes all `size` bytes at `offset` of the open file, going on after a
// short write or an interrupted one; false when the file took less.
bool writeAllAt(int fd, const void* data, size_t size, long offset);

// Removes the file `name` from DATA_FOLDER; -1 when nothing was removed.
int removeDataFile(const char* name);

// Moves the file `name` in DATA_FOLDER to the first free name of `asideName`,
// `asideName`.1, `asideName`.2, ... without ever replacing a file there.
// 0 when moved; -1 when it was not.
int setAsideDataFile(const char* name, const char* asideName);

// Removes every file that setAsideDataFile kept under `asideName`.
void removeSetAsideDataFiles(const char* asideName);

// Time of the last boot in seconds since the epoch, 0 when it cannot be
// learnt. Cached once known; the system is asked again while it is still 0.
int32_t bootTime();

// Forgets the cached boot time (tests that show the process another boot).
void resetBootTimeCache();
