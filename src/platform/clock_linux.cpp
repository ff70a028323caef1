/*
 * Reads wall-clock seconds (overridable), converts them to local calendar fields and zone offset
 * with the reentrant localtime_r, back with mktime, and reads a monotonic clock.
 */
#include <ctime>

#include "platform/overrides.h"
#include "platform/platform.h"

namespace platform {

int32_t currentTime() {
    if (overrides().clock)
        return overrides().clock();
    return static_cast<int32_t>(std::time(nullptr));
}

bool localCalendar(int32_t time, std::tm& fields) {
    const std::time_t t = time;
    return localtime_r(&t, &fields) != nullptr;
}

bool localZoneOffset(int32_t time, int32_t& offsetSeconds) {
    std::tm fields{};
    if (!localCalendar(time, fields))
        return false;
    offsetSeconds = static_cast<int32_t>(fields.tm_gmtoff);
    return true;
}

// mktime also rewrites out-of-range fields in place: tm_mday 32 in January becomes 1 February.
int32_t normaliseLocal(std::tm& fields) {
    return static_cast<int32_t>(std::mktime(&fields));
}

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace platform
