#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

BootId systemBootId() {
    if (overrides().bootId)
        return overrides().bootId();

    // A UUID in its text form, made anew by the kernel at every boot.
    BootId id{};
    FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "re");
    if (file == nullptr)
        return id;
    char text[64] = {};
    const bool read = std::fgets(text, sizeof text, file) != nullptr;
    static_cast<void>(std::fclose(file));  // read only: nothing to lose
    if (!read)
        return id;
    size_t digits = 0;
    for (const char* c = text; *c != '\0' && *c != '\n'; ++c) {
        if (*c == '-')
            continue;
        const int value = hexDigit(*c);
        if (value < 0 || digits == 2 * id.size())
            return BootId{};
        id[digits / 2] = static_cast<uint8_t>(id[digits / 2] << 4 | value);
        ++digits;
    }
    return digits == 2 * id.size() ? id : BootId{};
}

double secondsSinceBoot() {
    if (overrides().secondsSinceBoot)
        return overrides().secondsSinceBoot();
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace platform
