// The daemon's data folder, the names of the files in it, and the only way
// the daemon and kestrovectl reach them: never through a planted link,
// never blocking on a planted FIFO, replaced whole.
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr const char* DATA_FOLDER = "/private/var/mobile/Documents/Kestrove";

// The files the daemon keeps in DATA_FOLDER, and the one the front end
// leaves there.
// The usage log, the permanent record of every byte counted.
inline constexpr const char* USAGE_LOG_NAME = "00001.dat";
// A log whose header cannot be accepted is kept under this name (or the
// first free of this name followed by ".1", ".2", ...) before a new log is
// started.
inline constexpr const char* DAMAGED_LOG_NAME = "00001.dat.bad";
// The summary cache, saved at start and at shutdown: the summary's record
// alone, as the front end reads it.
inline constexpr const char* SUMMARY_CACHE_NAME = "cache";
// What the daemon keeps beyond the record between its runs, saved with the
// cache and bound to the record it was saved with.
inline constexpr const char* DAEMON_STATE_NAME = "state";
// The front end's reset request.
inline constexpr const char* RESET_PLIST_NAME = "reset.plist";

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

// Creates the file `name` in DATA_FOLDER anew and opens it with a "w" or
// "a" stream mode, as openDataFile would: never a file that already stands
// at the name, whoever put it there. Returns nullptr when the name is taken
// and on any other failure.
FILE* createDataFile(const char* name, const char* mode);

// The open file is one of the daemon's own: owned by the process's
// effective user and reached through no other name (a single link). The
// folder is writable by the front end's group: a member may put a file of
// its own, or a hard link to some other file, at the name of a missing one,
// and the daemon must neither trust nor write such a file.
bool isOwnDataFile(FILE* file);

// The open file is the daemon's own as a log may be: owned by the process's
// effective user and writable by no one else, whatever other names it has.
// The kernel's protected hard links (fs.protected_hardlinks, on in Debian)
// let no other user link a file that user can neither own nor write: a
// second name is a backup the owner made (`cp -al`, a snapshot), never a
// plant. A file that others may write must stand under one name.
bool isOwnLogFile(FILE* file);

// What stands at `name` in DATA_FOLDER, the entry itself and never what a
// symbolic link there leads to.
enum class DataEntry {
    none,         // nothing, or the folder cannot be opened
    regularFile,  // a regular file
    other,        // a symbolic link, FIFO, folder, device or socket
    unknown,      // the name could not be looked up
};
DataEntry dataEntryAt(const char* name);

// Whether the name `name` in DATA_FOLDER still leads to the open file `fd`:
// the same file (device and inode) stands there, in the folder that now
// stands at the folder's name. False once the file was removed, renamed, or
// linked elsewhere and removed, or its folder was; true where the lookup
// failed in a way that tells none of that (no descriptor left, no memory).
bool dataNameLeadsTo(const char* name, int fd);

// Opens DATA_FOLDER itself as a directory, never through a symbolic link
// planted at its name; with `create`, makes it first (mode 0777) when it is
// missing. The descriptor (close-on-exec) belongs to the caller; -1 when the
// folder cannot be opened.
int openDataFolder(bool create);

// Replaces the file `name` in DATA_FOLDER with `size` bytes of `data` as a
// whole: they are written to a new file beside it (never through a link,
// mode 0666 less the umask), flushed to the disk and renamed over `name`, so
// that a crash leaves the old file or the new one, never a torn one. Never
// makes the folder: a folder removed meanwhile does not come back holding
// this file alone. 0 on success; -1 with `name` as it was and no new file
// left behind.
int replaceDataFile(const char* name, const void* data, size_t size);

// Writes `size` bytes of `data` over the file `name` in DATA_FOLDER in
// place, from its start, cuts it to that length and flushes it to the disk:
// for a full disk, where no new file can be made but the blocks the file
// already owns still take a write. Only a regular file of the daemon's own
// (isOwnDataFile) is written. 0 on success; -1 otherwise (a crash or a
// failure midway may leave the file torn).
int rewriteDataFile(const char* name, const void* data, size_t size);

// The mode, owner and group of the data folder as it stood.
struct DataFolderLook {
    unsigned mode = 0;  // permission bits with set-id and sticky bits
    unsigned owner = 0;
    unsigned group = 0;
};

// The data folder's look now; false when it cannot be opened.
bool dataFolderLook(DataFolderLook* look);

// Makes DATA_FOLDER, which must be missing, with the look it had: made
// owner-only first, then given the owner, group and mode; where the owner
// and group cannot be given, it stays the process's own with the owner's
// bits alone, never opener than it was. 0 when the folder stands (also when
// someone else made it meanwhile); -1 when it cannot be made.
int remakeDataFolder(const DataFolderLook& look);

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
