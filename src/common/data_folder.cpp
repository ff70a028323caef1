#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/common.h"
#include "common/data_folder.h"
#include "platform/platform.h"

namespace {

// The data folder, open for the life of one operation.
class FolderHandle {
public:
    explicit FolderHandle(bool create) : fd_(openDataFolder(create)) {}
    ~FolderHandle() {
        if (fd_ >= 0)
            close(fd_);
    }
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

// open(2) flags for a standard stream mode, -1 for a mode fopen would refuse.
// "w" modes carry no O_TRUNC: the file is truncated only once it is known to
// be a regular file.
int openFlagsForMode(const char* mode) {
    int flags;
    switch (mode[0]) {
    case 'r':
        flags = 0;
        break;
    case 'w':
        flags = O_CREAT;
        break;
    case 'a':
        flags = O_CREAT | O_APPEND;
        break;
    default:
        return -1;
    }
    const bool update = std::strchr(mode + 1, '+') != nullptr;
    return flags | (update ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY));
}

// Opens `name` in the folder as a regular file, never through a link at the
// name. The folder may be writable by the front end's user: a FIFO or device
// planted there must neither block the daemon nor be read or written, so the
// open does not wait and anything but a regular file is refused.
int openRegularFileAt(int folder, const char* name, int flags) {
    const int fd = openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    struct stat status;
    const int statusFlags = fcntl(fd, F_GETFL);
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || statusFlags < 0 ||
        fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens `name` in DATA_FOLDER as a regular file with the stream `mode`,
// making the folder where it is missing; `anew`: only a file made by this
// open, for a mode that creates one.
FILE* openStream(const char* name, const char* mode, bool anew) {
    if (name == nullptr || mode == nullptr)
        return nullptr;
    const int flags = openFlagsForMode(mode);
    if (flags < 0 || (anew && (flags & O_CREAT) == 0))
        return nullptr;
    const FolderHandle folder(true);
    if (folder.fd() < 0)
        return nullptr;
    const int fd = openRegularFileAt(folder.fd(), name, anew ? flags | O_EXCL : flags);
    if (fd < 0)
        return nullptr;
    // A file made anew is empty already.
    if (!anew && mode[0] == 'w' && ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* stream = fdopen(fd, mode);
    if (stream == nullptr)
        close(fd);
    return stream;
}

// Writes the new content under `fresh` and renames it over `name`, both in
// the open folder; 0 when the new content stands under `name`.
int replaceInFolder(int folder, const char* name, const std::string& fresh, const void* data, size_t size) {
    // O_EXCL after the removal: never a link, never a file someone else
    // created there in between.
    unlinkat(folder, fresh.c_str(), 0);
    const int fd = openat(folder, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    // Flushed before the rename: a power cut must never leave the name on a
    // file whose blocks had not reached the disk.
    const bool written = writeAllAt(fd, data, size, 0) && platform::flushToDisk(fd);
    const bool closed = close(fd) == 0;
    if (!written || !closed || renameat(folder, fresh.c_str(), folder, name) != 0) {
        unlinkat(folder, fresh.c_str(), 0);
        return -1;
    }
    // Makes the rename survive a power cut; a failure only weakens that.
    static_cast<void>(platform::flushToDisk(folder));
    return 0;
}

// The name of copy `copy` of a set-aside file: `asideName` itself, then
// `asideName`.1, `asideName`.2, ...
std::string asideCopyName(const char* asideName, int copy) {
    std::string name = asideName;
    if (copy > 0)
        name += "." + std::to_string(copy);
    return name;
}

// A file of the daemon's own, by its status: owned by the process's
// effective user and reached through no other name.
bool ownedAlone(const struct stat& status) {
    return status.st_uid == geteuid() && status.st_nlink == 1;
}

// A lookup that failed because nothing, or something other than a
// folder, stands on the way to the name.
bool nameMissing(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

bool isAsideCopyName(std::string_view name, std::string_view asideName) {
    if (name.substr(0, asideName.size()) != asideName)
        return false;
    const std::string_view rest = name.substr(asideName.size());
    if (rest.empty())
        return true;
    if (rest.size() < 2 || rest[0] != '.')
        return false;
    return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

int openDataFolder(bool create) {
    const std::string folder = platform::hostPath(DATA_FOLDER);
    if (create && mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
        return -1;
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

FILE* openDataFile(const char* name, const char* mode) {
    return openStream(name, mode, false);
}

FILE* createDataFile(const char* name, const char* mode) {
    return openStream(name, mode, true);
}

bool isOwnDataFile(FILE* file) {
    struct stat status;
    return file != nullptr && fstat(fileno(file), &status) == 0 && ownedAlone(status);
}

bool isOwnLogFile(FILE* file) {
    struct stat status;
    if (file == nullptr || fstat(fileno(file), &status) != 0)
        return false;
    return ownedAlone(status) || (status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

DataEntry dataEntryAt(const char* name) {
    const FolderHandle folder(false);
    if (folder.fd() < 0)
        return DataEntry::none;
    struct stat status;
    if (fstatat(folder.fd(), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? DataEntry::none : DataEntry::unknown;
    return S_ISREG(status.st_mode) ? DataEntry::regularFile : DataEntry::other;
}

bool dataNameLeadsTo(const char* name, int fd) {
    struct stat open;
    if (fstat(fd, &open) != 0)
        return true;
    if (open.st_nlink == 0)
        return false;
    // Looked up from the folder's name every time: a descriptor kept open
    // would follow the folder wherever it was moved.
    const FolderHandle folder(false);
    if (folder.fd() < 0)
        return !nameMissing(errno);
    struct stat named;
    if (fstatat(folder.fd(), name, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return !nameMissing(errno);
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

int replaceDataFile(const char* name, const void* data, size_t size) {
    if (name == nullptr)
        return -1;
    const FolderHandle folder(false);
    if (folder.fd() < 0)
        return -1;
    // A fixed name for the new file, so that a crash mid-save leaves at most
    // one behind, which the next save clears away.
    return replaceInFolder(folder.fd(), name, std::string(name) + ".new", data, size);
}

int rewriteDataFile(const char* name, const void* data, size_t size) {
    if (name == nullptr)
        return -1;
    const FolderHandle folder(false);
    if (folder.fd() < 0)
        return -1;
    const int fd = openRegularFileAt(folder.fd(), name, O_WRONLY);
    if (fd < 0)
        return -1;
    struct stat status;
    const bool own = fstat(fd, &status) == 0 && ownedAlone(status);
    const bool written = own && writeAllAt(fd, data, size, 0) &&
                         (status.st_size <= static_cast<off_t>(size) || ftruncate(fd, static_cast<off_t>(size)) == 0) &&
                         platform::flushToDisk(fd);
    const bool closed = close(fd) == 0;
    return written && closed ? 0 : -1;
}

bool dataFolderLook(DataFolderLook* look) {
    const FolderHandle folder(false);
    struct stat status;
    if (folder.fd() < 0 || fstat(folder.fd(), &status) != 0)
        return false;
    look->mode = status.st_mode & 07777;
    look->owner = status.st_uid;
    look->group = status.st_gid;
    return true;
}

int remakeDataFolder(const DataFolderLook& look) {
    const std::string path = platform::hostPath(DATA_FOLDER);
    if (mkdir(path.c_str(), 0700) != 0)
        return errno == EEXIST ? 0 : -1;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // chown clears the set-id bits, so the mode comes after it.
    unsigned mode = look.mode;
    if (fchown(fd, look.owner, look.group) != 0)
        mode &= 07700;
    static_cast<void>(fchmod(fd, mode));
    close(fd);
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
    const FolderHandle folder(false);
    if (folder.fd() < 0)
        return -1;
    return unlinkat(folder.fd(), name, 0) == 0 ? 0 : -1;
}

int setAsideDataFile(const char* name, const char* asideName) {
    if (name == nullptr || asideName == nullptr)
        return -1;
    const FolderHandle folder(false);
    if (folder.fd() < 0)
        return -1;
    // Bounded, so that a folder full of old copies cannot keep the daemon
    // searching for good.
    constexpr int MAX_COPIES = 10'000;
    for (int copy = 0; copy < MAX_COPIES; ++copy) {
        const std::string to = asideCopyName(asideName, copy);
        if (renameat2(folder.fd(), name, folder.fd(), to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

void removeSetAsideDataFiles(const char* asideName) {
    if (asideName == nullptr)
        return;
    const FolderHandle folder(false);
    const int listed = folder.fd() < 0 ? -1 : dup(folder.fd());
    if (listed < 0)
        return;
    DIR* entries = fdopendir(listed);
    if (entries == nullptr) {
        close(listed);
        return;
    }
    while (const dirent* entry = readdir(entries)) {
        if (isAsideCopyName(entry->d_name, asideName))
            unlinkat(folder.fd(), entry->d_name, 0);
    }
    closedir(entries);
}
