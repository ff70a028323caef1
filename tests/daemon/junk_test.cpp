// Whatever arrives on the control socket, the daemon keeps serving: junk of
// any length and content, and floods of requests whose replies cannot all
// be delivered.

#include <sys/wait.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/control_protocol.h"
#include "support/daemon_harness.h"

namespace {

using namespace daemon_testing;

constexpr uint16_t READING_CLIENT = 0x0a0a;  // bound, drained now and then
constexpr uint16_t ABSENT_CLIENT = 0x0b0b;   // nothing bound at its path
constexpr uint16_t DEAF_CLIENT = 0x0c0c;     // bound, never read: its queue fills up

// A datagram of random length and bytes that is never a stop request.
std::vector<uint8_t> junk(std::mt19937& random) {
    std::uniform_int_distribution<size_t> length(0, 1024);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> bytes(length(random));
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(byte(random));
    if (bytes.size() >= 4 && bytes[2] == CMD_STOP && bytes[3] == 0)
        bytes[3] = 0x80;
    return bytes;
}

// A datagram the daemon answers with a sample: at least four bytes whose
// command field says CMD_GET_SUMMARY.
bool takesSample(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= 4 && bytes[2] == CMD_GET_SUMMARY && bytes[3] == 0;
}

std::vector<uint8_t> summaryRequest(uint16_t client) {
    const ControlRequest request{client, CMD_GET_SUMMARY};
    std::vector<uint8_t> bytes(sizeof request);
    std::memcpy(bytes.data(), &request, sizeof request);
    return bytes;
}

TEST(DaemonJunkTest, KeepsServingThroughJunkAndFloodsThenStopsCleanly) {
    DaemonUnderTest daemon;
    daemon.setCounters(wifi, 1000, 2000);
    ASSERT_TRUE(daemon.start());
    BoundSocket reading(replyPath(daemon.root(), READING_CLIENT));
    BoundSocket deaf(replyPath(daemon.root(), DEAF_CLIENT));
    ASSERT_TRUE(reading.bound() && deaf.bound());

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    // Bounded so that the whole run takes seconds even with sanitizers on a
    // slow machine; blocking sends keep the daemon's queue full throughout.
    constexpr int DATAGRAMS = 3000;
    uint32_t expectedSamples = 0;
    size_t replies = 0;
    for (int i = 0; i < DATAGRAMS; ++i) {
        std::vector<uint8_t> datagram;
        switch (i % 8) {
        case 0:
            datagram = summaryRequest(READING_CLIENT);
            break;
        case 1:
            datagram = summaryRequest(ABSENT_CLIENT);
            break;
        case 2:
            datagram = summaryRequest(DEAF_CLIENT);
            break;
        default:
            datagram = junk(random);
            break;
        }
        if (takesSample(datagram))
            ++expectedSamples;
        ASSERT_TRUE(sendDatagram(daemon.serverPath(), datagram.data(), datagram.size()))
            << "datagram " << i << " could not be delivered";
        while (reading.hasQueuedDatagram()) {
            const auto reply = reading.receive();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->size(), 400u);
            ++replies;
        }
    }
    EXPECT_GT(replies, 0u);
    EXPECT_TRUE(deaf.hasQueuedDatagram()) << "the client that never reads got no reply at all";

    // Served in order: once a probe is answered, every datagram before it
    // has been handled, each summary request with exactly one sample.
    const Probe after = probe(daemon);
    ASSERT_TRUE(after.answered) << "the daemon stopped answering";
    EXPECT_EQ(after.samplesAfter, expectedSamples + 1);
    EXPECT_EQ(after.summary.allTime.wifiIn, 1000u);
    EXPECT_EQ(after.summary.allTime.wifiOut, 2000u);

    ASSERT_TRUE(sendRequest(daemon.serverPath(), 0, CMD_STOP));
    const std::optional<int> status = daemon.waitForExit();
    ASSERT_TRUE(status.has_value()) << "the daemon did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
