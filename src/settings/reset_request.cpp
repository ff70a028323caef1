#include <unistd.h>

#include "common/common.h"
#include "common/data_folder.h"
#include "platform/platform.h"
#include "settings/property_values.h"
#include "settings/settings.h"
#include "usagelog/usage_log.h"

bool resetRequestDue(const ResetRequest& request, bool ranThisBoot) {
    return request.loaded && !ranThisBoot &&
           static_cast<uint32_t>(request.timestamp) < static_cast<uint32_t>(bootTime());
}

bool readResetRequestList(const platform::PropertyList& file, ResetRequest& request) {
    request.gprs = sizeFigureOf(file.value(RESET_GPRS_KEY));
    request.wifi = sizeFigureOf(file.value(RESET_WIFI_KEY));
    request.hotspot = sizeFigureOf(file.value(RESET_HOTSPOT_KEY));
    const platform::PropertyValue timestamp = file.value(RESET_TIMESTAMP_KEY);
    if (platform::kindOf(timestamp) != platform::PropertyKind::absent && !isScalar(timestamp))
        return false;
    request.loaded = true;
    request.timestamp = platform::integerValue(timestamp);
    return true;
}

namespace {

// Reads the request file; false when there is none that can be read.
bool readRequestFile(ResetRequest& request) {
    const int folder = openDataFolder(false);
    if (folder < 0)
        return false;
    const platform::PropertyList file = platform::loadPropertyListAt(folder, RESET_PLIST_NAME);
    close(folder);
    return file && readResetRequestList(file, request);
}

}  // namespace

void readResetRequest(ResetRequest* request, bool ranThisBoot) {
    *request = ResetRequest{};
    if (!readRequestFile(*request) || !resetRequestDue(*request, ranThisBoot))
        return;
    UsageLog::wipeRecordedUsage();
}

int seedResetRequest(const ResetRequest* request, UsageLog& log, bool ranThisBoot) {
    if (!resetRequestDue(*request, ranThisBoot))
        return 0;
    const int32_t epoch = request->timestamp;
    if (log.seedLog(epoch, {{gprs, request->gprs}, {wifi, request->wifi}, {hotspot, request->hotspot}}) != 0)
        return -1;
    // Only now that the figures and the epoch are on the disk: a start that
    // ends before this point applies the same request again.
    removeDataFile(RESET_PLIST_NAME);
    return 0;
}
