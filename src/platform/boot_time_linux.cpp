#include <cstdio>
#include <cstring>

#include "platform/overrides.h"
#include "platform/platform.h"

namespace platform {

int32_t systemBootTime() {
    if (overrides().bootTime)
        return overrides().bootTime();

    // The "btime" line of /proc/stat is the boot time in whole seconds.
    FILE* stat = std::fopen("/proc/stat", "re");
    if (stat == nullptr)
        return 0;
    char line[256];
    long long seconds = 0;
    while (std::fgets(line, sizeof line, stat) != nullptr) {
        if (std::strncmp(line, "btime ", 6) == 0) {
            if (std::sscanf(line + 6, "%lld", &seconds) != 1 || seconds < 0 || seconds > INT32_MAX)
                seconds = 0;
            break;
        }
    }
    std::fclose(stat);
    return static_cast<int32_t>(seconds);
}

}  // namespace platform
