#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "common/common.h"
#include "daemon/daemon.h"
#include "platform/platform.h"
#include "settings/property_values.h"
#include "settings/settings.h"
#include "usagelog/usage_log.h"

namespace {

bool isDue(const ResetRequest& request) {
    return request.loaded && static_cast<uint32_t>(request.timestamp) < static_cast<uint32_t>(bootTime());
}

// A damaged log kept aside: DAMAGED_LOG_NAME, or it followed by "." and a
// number.
bool isSetAsideLog(std::string_view name) {
    const std::string_view base = DAMAGED_LOG_NAME;
    if (name.substr(0, base.size()) != base)
        return false;
    const std::string_view rest = name.substr(base.size());
    if (rest.empty())
        return true;
    if (rest.size() < 2 || rest[0] != '.')
        return false;
    return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// The user asked for the recorded usage to be wiped: the copies of damaged
// logs hold recorded usage too.
void removeSetAsideLogs(int folder) {
    const int listed = dup(folder);
    if (listed < 0)
        return;
    DIR* entries = fdopendir(listed);
    if (entries == nullptr) {
        close(listed);
        return;
    }
    while (const dirent* entry = readdir(entries)) {
        if (isSetAsideLog(entry->d_name))
            unlinkat(folder, entry->d_name, 0);
    }
    closedir(entries);
}

// Reads the request file; false when there is none that can be read. A
// "timestamp" of another type than a string or a number leaves the request
// unread: taken as absent, it would make the request due at once.
bool readRequestFile(int folder, ResetRequest& request) {
    if (faccessat(folder, RESET_PLIST_NAME, F_OK, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const platform::PropertyList file = platform::loadPropertyListAt(folder, RESET_PLIST_NAME);
    if (!file)
        return false;
    const platform::PropertyValue timestamp = file.value("timestamp");
    if (platform::kindOf(timestamp) != platform::PropertyKind::absent && !isScalar(timestamp))
        return false;
    request.loaded = true;
    request.timestamp = platform::integerValue(timestamp);
    request.gprs = sizeFigureOf(file.value("gprs"));
    request.wifi = sizeFigureOf(file.value("wifi"));
    request.hotspot = sizeFigureOf(file.value("hotspot"));
    return true;
}

}  // namespace

void readResetRequest(ResetRequest* request) {
    *request = ResetRequest{};
    const int folder = openDataFolder(false);
    if (folder < 0)
        return;
    if (readRequestFile(folder, *request) && isDue(*request)) {
        unlinkat(folder, SUMMARY_CACHE_NAME, 0);
        unlinkat(folder, USAGE_LOG_NAME, 0);
        removeSetAsideLogs(folder);
    }
    close(folder);
}

int seedResetRequest(const ResetRequest* request) {
    if (!isDue(*request))
        return 0;
    const struct {
        Category category;
        uint64_t figure;
    } seeds[] = {{gprs, request->gprs}, {wifi, request->wifi}, {hotspot, request->hotspot}};
    for (const auto& seed : seeds) {
        if (seed.figure != 0 && appendLogEntry(seed.category, request->timestamp, seed.figure, 0) != 0)
            return -1;
    }
    logHeader.epoch = request->timestamp;
    if (writeLogHeader() != 0)
        return -1;
    // Only now that the figures and the epoch are on the disk: a start that
    // ends before this point applies the same request again.
    removeDataFile(RESET_PLIST_NAME);
    return 0;
}
