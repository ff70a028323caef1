// A link that carries gigabits a second, on a real veth pair in a private
// network namespace: thirty seconds of such traffic is far more than one
// sample accepts, so the daemon has to sample sooner on its own while a
// counter grows fast.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/daemon_harness.h"
#include "support/netns.h"

namespace {

using namespace daemon_testing;
using testing_support::addVethPair;
using testing_support::LinkBytes;
using testing_support::readLinkBytes;
using testing_support::runInPrivateNetns;

using Clock = std::chrono::steady_clock;

// Sustained traffic of this rate on one interface must be counted in full.
constexpr double REQUIRED_GBIT = 2.0;
// The sender is held to twice that: fast enough to show the loss of a
// 30-second wait many times over, and well below what a machine of today
// sends over veth unhindered (tens of gigabits).
constexpr const char* SENDER_MBIT = "4000";
constexpr const char* LARGEST_FRAME = "65549";  // at MTU 65535, header included
constexpr auto TRAFFIC = std::chrono::seconds(20);

uint64_t receivedOn(const char* link) {
    LinkBytes bytes;
    EXPECT_TRUE(readLinkBytes(link, bytes)) << "cannot read the counters of " << link;
    return bytes.received;
}

// Reads until the counter stands still: frames sent may still be on their
// way to the peer when the sender has ended.
uint64_t settledReceivedOn(const char* link) {
    uint64_t previous = receivedOn(link);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint64_t now = receivedOn(link);
        if (now == previous)
            break;
        previous = now;
    }
    return previous;
}

// The one value between `low` and `high` (less than 2^32 apart) whose low
// 32 bits are `low32`.
uint64_t valueBetween(uint64_t low, uint64_t high, uint64_t low32) {
    const uint64_t candidate = (low & ~uint64_t{0xFFFFFFFF}) | (low32 & 0xFFFFFFFF);
    const uint64_t value = candidate < low ? candidate + (uint64_t{1} << 32) : candidate;
    EXPECT_LE(value, high) << "the sample's reading lies outside the counters read around it";
    return value;
}

TEST(FastLinkTest, EveryByteAfterASampleThatSawTheTrafficIsCountedWithoutRequests) {
    runInPrivateNetns([] {
        ASSERT_TRUE(addVethPair("en0", "en0p", 65535));
        DaemonUnderTest daemon;
        daemon.useRealInterfaces();
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(probe(daemon).answered) << "no sample before the traffic";

        const uint64_t quiet = receivedOn("en0");
        Program sender({FRAMEGEN_PATH, "en0p", "--frames", "1000", "--size", LARGEST_FRAME, "--repeat", "--rate-mbit",
                        SENDER_MBIT},
                       {});
        const auto deadline = Clock::now() + REPLY_DEADLINE;
        while (receivedOn("en0") == quiet && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The next sample measures the rate since the one before the
        // traffic: most of that time must have seen the traffic.
        std::this_thread::sleep_for(std::chrono::seconds(1));

        // The sample that sees the traffic, and the kernel's counter around it.
        const uint64_t before = receivedOn("en0");
        const Probe seen = probe(daemon);
        const uint64_t after = receivedOn("en0");
        ASSERT_TRUE(seen.answered);
        const auto seenAt = Clock::now();

        std::this_thread::sleep_for(TRAFFIC);
        kill(sender.pid(), SIGTERM);
        const double seconds = std::chrono::duration<double>(Clock::now() - seenAt).count();
        const ProgramRun run = sender.finish(REPLY_DEADLINE);
        ASSERT_TRUE(run.finished && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "framegen: " << run.err;
        const uint64_t end = settledReceivedOn("en0");
        const Probe last = probe(daemon);
        ASSERT_TRUE(last.answered);

        const uint64_t atSample = valueBetween(before, after, seen.summary.lastCounters.wifiIn);
        const uint64_t received = end - atSample;
        EXPECT_EQ(last.summary.allTime.wifiIn - seen.summary.allTime.wifiIn, received);
        const double gbit = static_cast<double>(received) * 8 / seconds / 1e9;
        const uint32_t samples = last.samplesAfter - seen.samplesAfter - 1;
        std::printf("en0 received %llu bytes in %.1f s (%.2f Gbit/s); the daemon sampled %u times unasked\n",
                    static_cast<unsigned long long>(received), seconds, gbit, samples);
        if (gbit < REQUIRED_GBIT)
            GTEST_SKIP() << "the sender reached only " << gbit << " Gbit/s on this machine";
    });
}

}  // namespace
