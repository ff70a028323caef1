#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

FILE* openDataFile(const char* name, const char* mode) {
    if (name == nullptr || mode == nullptr)
        return nullptr;
    const int flags = openFlagsForMode(mode);
    if (flags < 0)
        return nullptr;

    const std::string folder = platform::hostPath(DATA_FOLDER);
    if (access(folder.c_str(), F_OK) != 0 && mkdir(folder.c_str(), 0777) != 0)
        return nullptr;

    // The folder may be writable by the front end's user: a link planted at
    // the file's name must not redirect the daemon's reads and writes.
    const std::string path = folder + "/" + name;
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE* stream = fdopen(fd, mode);
    if (stream == nullptr)
        close(fd);
    return stream;
}
