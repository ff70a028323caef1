// What rebuilding the totals from a year-long usage log costs next to the
// least that any pass over the log costs: one rebuildSummary (through
// rebuildSummaryOnPath, which names the processor's path) of a fresh
// initSummary record against reading the same file with plain read calls
// into a 1 MiB buffer (open, read to the end, close), both with the file in
// the page cache, interleaved. The rebuild reads through a block that it
// maps, with its pages committed in one call, and unmaps again, as at
// start-up. Every rebuild path that the processor runs takes its turn
// (or the one named with --path). And opening the log: openUsageLog +
// closeUsageLog on that log against the same on a log that holds a header
// alone, interleaved; opening must not pass over the entries.
//
// The log (3,000,000 slots, about 48 MB, see writeYearLongLog) is written
// below a temporary phone root in /tmp, read once before timing, and
// removed at the end.
//
//   bench_rebuild [--iterations N] [--path avx512|avx2|portable]
//                  N reads and N rebuilds of each path (default 15),
//                  200 N opens of each log

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "usagelog/rebuild_path.h"
#include "usagelog/usage_log.h"

namespace {

constexpr uint32_t LOG_SLOTS = 3'000'000;

constexpr RebuildPath PATHS[] = {RebuildPath::avx512, RebuildPath::avx2, RebuildPath::portable};

// Open, read to the end in blocks of the buffer's size, close; the bytes
// read.
int64_t readPlain(const std::string& path, const platform::ScratchBlock& block) {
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

// The rebuild paths to time: the one named after --path (which is taken
// out of the arguments), else every one that this processor runs. Exits
// with a usage message on a name it does not know or a path the processor
// cannot run.
std::vector<RebuildPath> pathsToTime(int& argc, char** argv) {
    std::vector<RebuildPath> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--path") != 0)
            continue;
        for (const RebuildPath path : PATHS) {
            if (i + 1 < argc && std::strcmp(argv[i + 1], rebuildPathName(path)) == 0)
                paths.push_back(path);
        }
        if (paths.empty() || !rebuildPathSupported(paths[0])) {
            std::fprintf(stderr,
                         "usage: %s [--iterations N] [--path avx512|avx2|portable] (a path this processor runs)\n",
                         argv[0]);
            std::exit(2);
        }
        for (int rest = i; rest + 2 <= argc; ++rest)
            argv[rest] = argv[rest + 2];
        argc -= 2;
        return paths;
    }
    for (const RebuildPath path : PATHS) {
        if (rebuildPathSupported(path))
            paths.push_back(path);
    }
    return paths;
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
    const std::vector<RebuildPath> paths = pathsToTime(argc, argv);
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
    // The plain reads' buffer: 1 MiB, the size this bench has always read
    // with (the rebuild's own blocks are 256 KiB), page-aligned. The kernel
    // copies into a buffer that starts a few bytes past a 64-byte boundary
    // several times more slowly on some processors (six times on an AMD
    // EPYC), which would flatter the rebuild.
    const platform::ScratchBlock block(size_t{1} << 20);
    if (block.data() == nullptr) {
        std::printf("rebuild: no memory for the plain reads' buffer\n");
        return 1;
    }
    UsageSummary summary;
    int failures = 0;
    std::vector<bool> matches;
    for (const RebuildPath path : paths) {
        initSummary(&summary, 1);
        const bool rebuilt = rebuildSummaryOnPath(opened, &summary, platform::currentTime(), path) == 0;
        failures += !rebuilt;
        matches.push_back(rebuilt && matchesLog(summary, log));
    }

    // Each round takes the plain read and every path once, each round
    // starting one later than the round before.
    const std::string logPath = dataFile(big);
    const size_t sides = paths.size() + 1;  // 0 plain, then the paths
    std::vector<std::vector<int64_t>> times(sides);
    std::vector<long> faults(sides);
    for (long i = 0; i < iterations; ++i) {
        for (size_t turn = 0; turn < sides; ++turn) {
            const size_t side = (turn + static_cast<size_t>(i)) % sides;
            initSummary(&summary, 1);
            const long faultsBefore = minorFaults();
            const int64_t start = bench::nowNs();
            if (side == 0)
                failures += readPlain(logPath, block) < 0;
            else
                failures += rebuildSummaryOnPath(opened, &summary, platform::currentTime(), paths[side - 1]) != 0;
            const int64_t took = bench::nowNs() - start;
            faults[side] += minorFaults() - faultsBefore;
            times[side].push_back(took);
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
    std::printf("  opened with entryCount %u, count repaired: %s\n", counted, repaired ? "yes (unexpected)" : "no");
    std::printf("  rebuild paths this processor runs:");
    for (const RebuildPath path : PATHS) {
        if (rebuildPathSupported(path))
            std::printf(" %s%s", rebuildPathName(path), path == chosenRebuildPath() ? " (the daemon's)" : "");
    }
    std::printf("\n");
    for (size_t i = 0; i < paths.size(); ++i)
        std::printf("  %s: rebuilt totals equal the log's: %s\n", rebuildPathName(paths[i]), matches[i] ? "yes" : "NO");
    if (failures != 0 || openFailures != 0)
        std::printf("  %d rebuilds or reads and %d opens failed\n", failures, openFailures);
    const double plain = bench::medianUs(times[0]);
    bench::printTimes("plain read, 1 MiB buffer", times[0]);
    for (size_t i = 0; i < paths.size(); ++i)
        bench::printTimes(("rebuildSummary, " + std::string(rebuildPathName(paths[i]))).c_str(), times[i + 1]);
    std::printf("  %-34s", "page faults per call (same order)");
    for (size_t side = 0; side < sides; ++side)
        std::printf("%s%.0f", side == 0 ? " " : " / ",
                    static_cast<double>(faults[side]) / static_cast<double>(iterations));
    std::printf("\n  %-34s %.2f GB/s, %.2f ns per slot\n", "plain read (medians)", megabytes / 1000 / (plain / 1e6),
                plain * 1000 / log.slots);
    for (size_t i = 0; i < paths.size(); ++i) {
        const double rebuilt = bench::medianUs(times[i + 1]);
        const std::string name = rebuildPathName(paths[i]);
        std::printf("  %-34s %.2f GB/s, %.2f ns per slot\n", (name + " rebuild (medians)").c_str(),
                    megabytes / 1000 / (rebuilt / 1e6), rebuilt * 1000 / log.slots);
        bench::printRatio((name + " rebuild / plain read").c_str(), rebuilt / plain, 2.0);
    }
    bench::printTimes("open + close, header-only log", openEmpty);
    bench::printTimes("open + close, year-long log", openBig);
    bench::printRatio("year-long / header-only", bench::medianUs(openBig) / bench::medianUs(openEmpty), 0);
    const bool allMatch = std::find(matches.begin(), matches.end(), false) == matches.end();
    return failures == 0 && openFailures == 0 && allMatch ? 0 : 1;
}
