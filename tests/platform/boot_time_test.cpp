// The boot time read from /proc/stat.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace {

TEST(SystemBootTime, IsTheBtimeLineOfProcStat) {
    std::ifstream stat("/proc/stat");
    ASSERT_TRUE(stat.is_open());
    long long btime = -1;
    for (std::string line; std::getline(stat, line);) {
        std::istringstream fields(line);
        std::string key;
        if (fields >> key && key == "btime") {
            fields >> btime;
            break;
        }
    }
    ASSERT_GT(btime, 0) << "/proc/stat has no btime line";

    EXPECT_EQ(platform::systemBootTime(), btime);
}

// Independent of /proc/stat's text: the wall clock less the time since boot.
// The two are computed from different clocks, so they may differ by a second.
TEST(SystemBootTime, AgreesWithTheClockLessTheTimeSinceBoot) {
    timespec sinceBoot{};
    ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &sinceBoot), 0);
    const long long estimate = static_cast<long long>(std::time(nullptr)) - sinceBoot.tv_sec;

    const int32_t boot = platform::systemBootTime();

    EXPECT_GT(boot, 0);
    EXPECT_NEAR(static_cast<double>(boot), static_cast<double>(estimate), 2.0);
}

}  // namespace
