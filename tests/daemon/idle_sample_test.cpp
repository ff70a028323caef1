// The idle sample is due 30 seconds after the latest sample, on a clock
// that setting the wall clock does not move, however many datagrams that
// take no sample arrive in between.

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/control_protocol.h"
#include "support/daemon_harness.h"

namespace {

using namespace daemon_testing;
using Clock = std::chrono::steady_clock;

constexpr uint16_t CLIENT = 0x1d1e;
constexpr auto NOISE_EVERY = std::chrono::seconds(2);

// Datagrams that take no sample, sent in turn.
const std::vector<std::vector<uint8_t>> NOISE = {
    {0x1e, 0x1d, CMD_RELOAD_SETTINGS, 0x00},
    {0x1e, 0x1d, 0x09, 0x00},
    {'j', 'u', 'n', 'k', '!', '!'},
    {0x1e, 0x1d},
};

class Noise {
public:
    explicit Noise(DaemonUnderTest& daemon) : daemon_(daemon) {}
    // Sends the next datagram when it is time; false when it cannot be sent.
    bool tick() {
        if (Clock::now() < next_)
            return true;
        next_ = Clock::now() + NOISE_EVERY;
        const std::vector<uint8_t>& datagram = NOISE[sent_++ % NOISE.size()];
        return sendDatagram(daemon_.serverPath(), datagram.data(), datagram.size());
    }

private:
    DaemonUnderTest& daemon_;
    Clock::time_point next_ = Clock::now();
    size_t sent_ = 0;
};

// The summary request comes a few seconds after the start, so that an idle
// sample due 30 seconds after the start, not after the request, shows.
TEST(IdleSampleTest, ComesThirtySecondsAfterTheLatestSampleWhateverElseArrives) {
    DaemonUnderTest daemon;
    ASSERT_TRUE(daemon.start());
    Noise noise(daemon);
    for (const auto start = Clock::now(); Clock::now() < start + std::chrono::seconds(3);) {
        ASSERT_TRUE(noise.tick());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto requested = Clock::now();
    const Probe summary = probe(daemon);
    ASSERT_TRUE(summary.answered);
    ASSERT_EQ(summary.samplesAfter, 1u);
    daemon.setTime(START_TIME - 3600);  // the wall clock set back an hour

    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (daemon.samples() == summary.samplesAfter && Clock::now() < deadline) {
        ASSERT_TRUE(noise.tick()) << "the daemon stopped reading";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto sampledBy = Clock::now();
    ASSERT_EQ(daemon.samples(), summary.samplesAfter + 1) << "no idle sample for a minute of noise";
    EXPECT_GE(sampledBy - requested, std::chrono::seconds(30)) << "the summary request did not put it off";
}

}  // namespace
