// What the sampler adds to the read of the interface list it is built on:
// one sampleInterfaces(state, 30) call against one bare readInterfaces
// read with a visitor that does nothing, both through the default (netlink)
// source.
//
// Steady state is measured: the usage log is open in a temporary phone
// root, and a first sample has written whatever was pending, so that, as in
// the daemon between two log writes, a sample with interval 30 writes
// nothing. The log entries appended while measuring are counted and shown.
//
//   bench_sampler_overhead [--iterations N]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "accounting/sampler.h"
#include "accounting/usage_summary.h"
#include "bench_support.h"
#include "common/common.h"
#include "daemon/daemon.h"
#include "platform/platform.h"
#include "usagelog/usage_log.h"

namespace {

volatile int sink = 0;

void ignoreEntry(const platform::InterfaceEntry& entry, void*) {
    sink = sink + entry.hasStats;
}

struct Watched {
    int found = 0;
};

void findWatched(const platform::InterfaceEntry& entry, void* context) {
    static constexpr const char* NAMES[] = {"en0", "pdp_ip0", "pdp_ip2"};
    if (entry.name == nullptr || (entry.hasAddress && !entry.linkLevel))
        return;
    for (const char* name : NAMES)
        if (std::strcmp(entry.name, name) == 0)
            ++static_cast<Watched*>(context)->found;
}

}  // namespace

int main(int argc, char** argv) {
    const long iterations = bench::parseOptions(argc, argv, 20000).iterations;

    // A fixed zone with daylight saving, given as a rule so that no zone file
    // is needed: local-time work costs the same on every machine.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();

    bench::PhoneRoot root;
    platform::setHostRoot(root.path());
    DaemonState state;
    if (state.log.openUsageLog() != 0) {
        std::printf("cannot open a usage log below %s\n", root.path().c_str());
        return 1;
    }
    initSummary(&state.summary, 1);

    Watched watched;
    platform::readInterfaces(findWatched, &watched);

    // The first samples roll the day over from the boot time, count the
    // counters since boot and write them: from then on interval 30 holds
    // every write back for half a minute.
    for (int i = 0; i < 100; ++i)
        sampleInterfaces(state, LOG_INTERVAL);
    const uint32_t entriesBefore = state.log.header().entryCount;

    std::vector<int64_t> bare;
    std::vector<int64_t> sampled;
    bare.reserve(static_cast<size_t>(iterations));
    sampled.reserve(static_cast<size_t>(iterations));
    int failures = 0;
    for (long i = 0; i < iterations; ++i) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool bareTurn = (turn == 0) == (i % 2 == 0);
            const int64_t start = bench::nowNs();
            if (bareTurn)
                failures += platform::readInterfaces(ignoreEntry, nullptr) != 0;
            else
                failures += sampleInterfaces(state, LOG_INTERVAL) < 0;
            const int64_t took = bench::nowNs() - start;
            (bareTurn ? bare : sampled).push_back(took);
        }
    }
    const uint32_t appended = state.log.header().entryCount - entriesBefore;
    state.log.closeUsageLog();
    platform::setHostRoot("");

    std::printf("sampler overhead: %d of 3 watched interfaces present, TZ=%s\n", watched.found, std::getenv("TZ"));
    if (failures != 0)
        std::printf("  %d reads failed\n", failures);
    bench::printTimes("bare readInterfaces", bare);
    bench::printTimes("sampleInterfaces(state, 30)", sampled);
    const double ratio = bench::medianUs(sampled) / bench::medianUs(bare);
    std::printf("  %-34s %.2f us\n", "sampler's own work (median diff)",
                bench::medianUs(sampled) - bench::medianUs(bare));
    bench::printRatio("sample / bare read", ratio, 1.05);
    // The clocks every sample reads besides the list: the wall clock and the
    // time since boot, which tell a step of the wall clock from time passing.
    std::vector<int64_t> clocks;
    clocks.reserve(static_cast<size_t>(iterations));
    for (long i = 0; i < iterations; ++i) {
        const int64_t start = bench::nowNs();
        sink = sink + platform::currentTime() + static_cast<int>(platform::secondsSinceBoot());
        clocks.push_back(bench::nowNs() - start);
    }
    bench::printTimes("wall clock + time since boot", clocks);
    std::printf("  log slots appended while measuring: %u\n", appended);
    return failures == 0 ? 0 : 1;
}
