#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
            // strtoll, unlike sscanf, reports a figure out of its range.
            const char* figure = line + 6;
            char* end = nullptr;
            errno = 0;
            seconds = std::strtoll(figure, &end, 10);
            if (end == figure || errno != 0 || seconds < 0 || seconds > INT32_MAX)
                seconds = 0;
            break;
        }
    }
    static_cast<void>(std::fclose(stat));  // read only: nothing to lose
    return static_cast<int32_t>(seconds);
}

}  // namespace platform
