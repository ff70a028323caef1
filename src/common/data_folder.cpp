#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/common.h"
#include "platform/platform.h"

volatile std::sig_atomic_t stopRequested = 0;

namespace {

// open(2) flags for a standard stream mode; -1 for a mode fopen would refuse.
int openFlagsForMode(const char* mode) {
    int flags;
    switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: return -1;
    }
    const bool update = std::strchr(mode + 1, '+') != nullptr;
    return flags | (update ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY));
}

// Where a file of the data folder lies on the host.
std::string dataFilePath(const char* name) {
    return platform::hostPath(DATA_FOLDER) + "/" + name;
}

// The same, with the folder created (mode 0777) when it is missing; empty
// when it cannot be.
std::string dataPath(const char* name) {
    const std::string folder = platform::hostPath(DATA_FOLDER);
    if (access(folder.c_str(), F_OK) != 0 && mkdir(folder.c_str(), 0777) != 0)
        return {};
    return dataFilePath(name);
}

}  // namespace

int openDataFolder(bool create) {
    const std::string folder = platform::hostPath(DATA_FOLDER);
    if (create && mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
        return -1;
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

FILE* openDataFile(const char* name, const char* mode) {
    if (name == nullptr || mode == nullptr)
        return nullptr;
    const int flags = openFlagsForMode(mode);
    if (flags < 0)
        return nullptr;

    const std::string path = dataPath(name);
    if (path.empty())
        return nullptr;
    // The folder may be writable by the front end's user: a link planted at
    // the file's name must not redirect the daemon's reads and writes.
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE* stream = fdopen(fd, mode);
    if (stream == nullptr)
        close(fd);
    return stream;
}

namespace {

// Makes a rename in the folder survive a power cut; failures only weaken that.
void syncFolder() {
    const int fd = open(platform::hostPath(DATA_FOLDER).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

}  // namespace

int replaceDataFile(const char* name, const void* data, size_t size) {
    const std::string path = dataPath(name);
    if (path.empty())
        return -1;
    // A fixed name for the new file, so that a crash mid-save leaves at most
    // one behind, which the next save clears away. O_EXCL after the removal:
    // never a link, never a file someone else created there in between.
    const std::string fresh = path + ".new";
    unlink(fresh.c_str());
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    const bool written = writeAllAt(fd, data, size, 0) && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(fresh.c_str(), path.c_str()) != 0) {
        unlink(fresh.c_str());
        return -1;
    }
    syncFolder();
    return 0;
}

bool writeAllAt(int fd, const void* data, size_t size, long offset) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = pwrite(fd, bytes, size, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

int removeDataFile(const char* name) {
    if (name == nullptr)
        return -1;
    return unlink(dataFilePath(name).c_str()) == 0 ? 0 : -1;
}

int setAsideDataFile(const char* name, const char* asideName) {
    const std::string from = dataFilePath(name);
    // Bounded, so that a folder full of old copies cannot keep the daemon
    // searching for good.
    constexpr int MAX_COPIES = 10'000;
    for (int copy = 0; copy < MAX_COPIES; ++copy) {
        std::string to = dataFilePath(asideName);
        if (copy > 0)
            to += "." + std::to_string(copy);
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}
