/*
 * Asks the system for the boot time once it is known, caching it; 0 means unknown, so the system
 * is asked again.
 */
#include "common/common.h"
#include "platform/platform.h"

namespace {
int32_t cachedBootTime = 0;
}

int32_t bootTime() {
    if (cachedBootTime == 0)
        cachedBootTime = platform::systemBootTime();
    return cachedBootTime;
}

void resetBootTimeCache() {
    cachedBootTime = 0;
}
