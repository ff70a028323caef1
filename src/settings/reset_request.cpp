/*
 * Reads the reset request file from the data folder, taking three byte figures and a timestamp
 * from it. The request is due when the timestamp comes before the current boot and no reset ran
 * this boot. readResetRequest fills the caller's request and wipes recorded usage when it is due.
 * seedResetRequest, given that same request, then seeds the log with its figures and epoch and
 * deletes the file.
 */
#include <unistd.h>

#include "common/common.h"
#include "common/data_folder.h"
#include "platform/platform.h"
#include "settings/property_values.h"
#include "settings/settings.h"
#include "usagelog/usage_log.h"

ResetTiming resetRequestTiming(const ResetRequest& request, int32_t boot, bool ranThisBoot) {
    // Compared as unsigned, so a negative timestamp never counts as before boot (-1 becomes
    // 4294967295), and with a boot of 0 nothing does.
    const bool beforeBoot = static_cast<uint32_t>(request.timestamp) < static_cast<uint32_t>(boot);
    if (!request.loaded)
        return ResetTiming::notLoaded;
    if (beforeBoot && !ranThisBoot)
        return ResetTiming::due;
    if (boot == 0)
        return ResetTiming::noBootTime;
    if (request.timestamp < 0)
        return ResetTiming::negativeTime;
    return beforeBoot ? ResetTiming::ranThisBoot : ResetTiming::afterBoot;
}

bool resetRequestDue(const ResetRequest& request, bool ranThisBoot) {
    // The boot time is asked for only when it can decide.
    return request.loaded && !ranThisBoot && resetRequestTiming(request, bootTime(), false) == ResetTiming::due;
}

ResetRequestReading readResetRequestList(const platform::PropertyList& file) {
    ResetRequestReading reading;
    reading.gprsWritten = file.value(RESET_GPRS_KEY);
    reading.wifiWritten = file.value(RESET_WIFI_KEY);
    reading.hotspotWritten = file.value(RESET_HOTSPOT_KEY);
    reading.timestampWritten = file.value(RESET_TIMESTAMP_KEY);
    ResetRequest& request = reading.request;
    request.gprs = sizeFigureOf(reading.gprsWritten);
    request.wifi = sizeFigureOf(reading.wifiWritten);
    request.hotspot = sizeFigureOf(reading.hotspotWritten);
    const platform::PropertyValue timestamp = reading.timestampWritten;
    // A timestamp of another type sets ignored and does not mark the request loaded; an absent one
    // reads as 0, which is before any nonzero boot time.
    if (platform::kindOf(timestamp) != platform::PropertyKind::absent && !isScalar(timestamp)) {
        reading.ignored = true;
        return reading;
    }
    request.loaded = true;
    request.timestamp = platform::integerValue(timestamp);
    return reading;
}

namespace {

// Reads the request file; false when there is none that can be read.
bool readRequestFile(ResetRequest& request) {
    const int folder = openDataFolder(false);
    if (folder < 0)
        return false;
    const platform::PropertyList file = platform::loadPropertyListAt(folder, RESET_PLIST_NAME);
    close(folder);
    if (!file)
        return false;
    request = readResetRequestList(file).request;
    return request.loaded;
}

}  // namespace

// Cleared first, so a call keeps no figures from an earlier request; usage is wiped only for a
// request that is due.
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
    // On failure the file stays, so a later start tries the same request again.
    if (log.seedLog(epoch, {{gprs, request->gprs}, {wifi, request->wifi}, {hotspot, request->hotspot}}) != 0)
        return -1;
    // Only now that the figures and the epoch are on the disk: a start that
    // ends before this point applies the same request again.
    removeDataFile(RESET_PLIST_NAME);
    return 0;
}
