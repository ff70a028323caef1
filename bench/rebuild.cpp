// What rebuilding the totals from a year-long usage log costs next to the
// least that any pass over the log costs: one rebuildSummary of a fresh
// initSummary record against reading the same file with plain read calls
// into a 1 MiB buffer (open, read to the end, close), both with the file in
// the page cache, interleaved. The rebuild reads through a block that it
// maps, with its pages committed in one call, and unmaps again, as at
// start-up. And opening the log: openUsageLog +
// closeUsageLog on that log against the same on a log that holds a header
// alone, interleaved; opening must not pass over the entries.
//
// The log (3,000,000 slots, about 48 MB, see writeYearLongLog) is written
// below a temporary phone root in /tmp, read once before timing, and
// removed at the end.
//
//   bench_rebuild [--iterations N]   N reads and N rebuilds (default 15),
//                                    200 N opens of each log

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "accounting/usage_summary.h"
#include "bench_support.h"
#include "common/common.h"
#include "common/data_folder.h"
#include "platform/platform.h"
#include "support/usage_log_builder.h"
#include "usagelog/usage_log.h"

namespace {

constexpr uint32_t LOG_SLOTS = 3'000'000;

// Open, read to the end in 1 MiB blocks, close; the bytes read.
int64_t readPlain(const std::string& path, std::vector<char>& block) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int64_t total = 0;
    ssize_t got;
    while ((got = read(fd, block.data(), block.size())) > 0)
        total += got;
    close(fd);
    return got == 0 ? total : -1;
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

bool matchesLog(const UsageSummary& summary, const testing_support::YearLongLog& log) {
    UsageSummary copy = summary;  // receivedOf and sentOf take a record they may change
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        if (receivedOf(copy.allTime, category) != log.received[category] ||
            sentOf(copy.allTime, category) != log.sent[category] || copy.lastLogTime[category] > log.lastTime)
            return false;
    }
    // The record starts at the boot time; a later record moves it on.
    return copy.sampleTime == std::max(log.lastTime, bootTime());
}

std::string dataFile(const bench::PhoneRoot& root) {
    return root.host(DATA_FOLDER) + "/" + USAGE_LOG_NAME;
}

}  // namespace

int main(int argc, char** argv) {
    const long iterations = bench::parseOptions(argc, argv, 15).iterations;
    const long openings = 200 * iterations;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();

    bench::PhoneRoot big;
    bench::PhoneRoot empty;
    for (const bench::PhoneRoot* root : {&big, &empty})
        std::filesystem::create_directories(root->host(DATA_FOLDER));
    const auto now = static_cast<int32_t>(std::time(nullptr));
    const testing_support::YearLongLog log = testing_support::writeYearLongLog(dataFile(big), LOG_SLOTS, now);
    const testing_support::YearLongLog none = testing_support::writeYearLongLog(dataFile(empty), 0, now);
    if (!log.written || !none.written || !bench::readWholeFile(dataFile(big))) {
        std::printf("rebuild: cannot write the logs below %s and %s\n", big.path().c_str(), empty.path().c_str());
        return 1;
    }
    const double megabytes = (LOG_HEADER_SIZE + double{LOG_SLOT_SIZE} * log.slots) / 1e6;

    // The rebuild: the big log stays open, as at start-up.
    platform::setHostRoot(big.path());
    UsageLog opened;
    if (opened.openUsageLog() != 0) {
        std::printf("rebuild: cannot open the log below %s\n", big.path().c_str());
        return 1;
    }
    const bool repaired = opened.countRepaired();
    const uint32_t counted = opened.header().entryCount;
    std::vector<char> block(size_t{1} << 20);  // the plain reads' buffer, before the rebuild's block
    UsageSummary summary;
    initSummary(&summary, 1);
    int failures = opened.rebuildSummary(&summary) != 0;
    const bool matches = failures == 0 && matchesLog(summary, log);

    const std::string logPath = dataFile(big);
    std::vector<int64_t> plain;
    std::vector<int64_t> rebuilt;
    long faults[2] = {};
    for (long i = 0; i < iterations; ++i) {
        for (int turn = 0; turn < 2; ++turn) {
            const int side = static_cast<int>((turn + i) % 2);  // 0 plain, 1 rebuild
            initSummary(&summary, 1);
            const long faultsBefore = minorFaults();
            const int64_t start = bench::nowNs();
            if (side == 0)
                failures += readPlain(logPath, block) < 0;
            else
                failures += opened.rebuildSummary(&summary) != 0;
            const int64_t took = bench::nowNs() - start;
            faults[side] += minorFaults() - faultsBefore;
            (side == 0 ? plain : rebuilt).push_back(took);
        }
    }
    opened.closeUsageLog();

    // Opening: both logs in turn, each closed again before the other opens.
    std::vector<int64_t> openBig;
    std::vector<int64_t> openEmpty;
    int openFailures = 0;
    for (long i = 0; i < openings; ++i) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool emptyTurn = (turn == 0) == (i % 2 == 0);
            platform::setHostRoot(emptyTurn ? empty.path() : big.path());
            const int64_t start = bench::nowNs();
            openFailures += opened.openUsageLog() != 0 || opened.countRepaired();
            opened.closeUsageLog();
            (emptyTurn ? openEmpty : openBig).push_back(bench::nowNs() - start);
        }
    }
    platform::setHostRoot("");

    std::printf("rebuild: usage log of %u slots (%u records, %u pairs), %.1f MB, %.0f days, in the page cache, "
                "TZ=%s\n",
                log.slots, log.records, log.pairs, megabytes, (log.lastTime - log.firstTime) / 86400.0,
                std::getenv("TZ"));
    std::printf("  opened with entryCount %u, count repaired: %s; rebuilt totals equal the log's: %s\n", counted,
                repaired ? "yes (unexpected)" : "no", matches ? "yes" : "NO");
    if (failures != 0 || openFailures != 0)
        std::printf("  %d rebuilds or reads and %d opens failed\n", failures, openFailures);
    bench::printTimes("plain read, 1 MiB buffer", plain);
    bench::printTimes("rebuildSummary", rebuilt);
    std::printf("  %-34s %.0f / %.0f\n", "page faults per call (same order)",
                static_cast<double>(faults[0]) / static_cast<double>(iterations),
                static_cast<double>(faults[1]) / static_cast<double>(iterations));
    std::printf("  %-34s %.2f GB/s read, %.2f GB/s rebuild, %.2f ns per slot\n", "throughput (medians)",
                megabytes / 1000 / (bench::medianUs(plain) / 1e6), megabytes / 1000 / (bench::medianUs(rebuilt) / 1e6),
                bench::medianUs(rebuilt) * 1000 / log.slots);
    bench::printRatio("rebuild / plain read", bench::medianUs(rebuilt) / bench::medianUs(plain), 2.0);
    bench::printTimes("open + close, header-only log", openEmpty);
    bench::printTimes("open + close, year-long log", openBig);
    bench::printRatio("year-long / header-only", bench::medianUs(openBig) / bench::medianUs(openEmpty), 0);
    return failures == 0 && openFailures == 0 && matches ? 0 : 1;
}
