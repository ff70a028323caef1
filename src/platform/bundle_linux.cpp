/*
 * Gives the folder of the running executable: an override's answer, else the /proc/self/exe link
 * cut at its last slash.
 */
#include <unistd.h>

#include <climits>

#include "platform/overrides.h"
#include "platform/platform.h"

namespace platform {

std::string bundleFolder() {
    if (overrides().bundleFolder)
        return overrides().bundleFolder();
    char executable[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof executable)
        return {};
    std::string path(executable, static_cast<size_t>(length));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    // An executable at the root, such as /tool, keeps "/" rather than an empty path.
    path.resize(slash == 0 ? 1 : slash);
    return path;
}

}  // namespace platform
