// The daemon killed at random moments while it appends to the usage log,
// and started again each time: no usage that it reported as written is
// lost, none is counted twice, and the totals it serves after every start
// are those of the log.

#include <sched.h>
#include <signal.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/control_protocol.h"
#include "common/data_folder.h"
#include "support/daemon_harness.h"
#include "usagelog/usage_log.h"

namespace {

using namespace daemon_testing;

constexpr int KILLS = 200;
constexpr uint16_t UNANSWERED_CLIENT = 0x0dea;

struct LogContents {
    bool wellFormed = true;  // the header's size and version, whole slots
    TrafficTotals sum{};
};

// Decodes the log by hand: compact entries only, as no record here comes
// near 4 GiB.
LogContents readLog(const std::vector<uint8_t>& file) {
    LogContents contents;
    if (file.size() < LOG_HEADER_SIZE || (file.size() - LOG_HEADER_SIZE) % LOG_SLOT_SIZE != 0) {
        contents.wellFormed = false;
        return contents;
    }
    UsageLogHeader header;
    std::memcpy(&header, file.data(), sizeof header);
    contents.wellFormed = header.headerSize == LOG_HEADER_SIZE && header.version == LOG_VERSION;
    for (size_t offset = LOG_HEADER_SIZE; offset < file.size(); offset += LOG_SLOT_SIZE) {
        UsageLogEntry entry;
        std::memcpy(&entry, file.data() + offset, sizeof entry);
        if ((entry.flags & (ENTRY_IN | ENTRY_OUT)) != (ENTRY_IN | ENTRY_OUT) ||
            (entry.flags & ENTRY_CATEGORY_MASK) >= CATEGORY_COUNT) {
            contents.wellFormed = false;
            continue;
        }
        receivedOf(contents.sum, entry.flags & ENTRY_CATEGORY_MASK) += entry.word0;
        sentOf(contents.sum, entry.flags & ENTRY_CATEGORY_MASK) += entry.word1;
    }
    return contents;
}

TrafficTotals writtenPart(const UsageSummary& summary) {
    TrafficTotals written{};
    for (const auto counter : COUNTERS)
        written.*counter = summary.allTime.*counter - summary.pending.*counter;
    return written;
}

bool sameCategory(const TrafficTotals& a, const TrafficTotals& b, int category) {
    const auto in = COUNTERS[2 * category];
    const auto out = COUNTERS[2 * category + 1];
    return a.*in == b.*in && a.*out == b.*out;
}

std::string describe(const TrafficTotals& totals) {
    std::string text;
    for (const auto counter : COUNTERS)
        text += std::to_string(totals.*counter) + " ";
    return text;
}

// Waits without giving up the processor: a sleep this short would last
// much longer than asked.
void spinFor(std::chrono::microseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
    }
}

// Runs the daemon on another processor than the test, where one is free:
// the daemon then works on a request while the test counts down to the
// kill, instead of waiting for the test's processor.
class ProcessorsApart {
public:
    ProcessorsApart() {
        sched_getaffinity(0, sizeof saved_, &saved_);
        std::vector<int> processors;
        for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
            if (CPU_ISSET(processor, &saved_))
                processors.push_back(processor);
        }
        if (processors.size() < 2)
            return;
        CPU_ZERO(&test_);
        CPU_SET(processors[0], &test_);
        CPU_ZERO(&daemon_);
        for (size_t i = 1; i < processors.size(); ++i)
            CPU_SET(processors[i], &daemon_);
        apart_ = sched_setaffinity(0, sizeof test_, &test_) == 0;
    }
    ~ProcessorsApart() { sched_setaffinity(0, sizeof saved_, &saved_); }
    void place(pid_t daemon) const {
        if (apart_)
            sched_setaffinity(daemon, sizeof daemon_, &daemon_);
    }

private:
    cpu_set_t saved_{};
    cpu_set_t test_{};
    cpu_set_t daemon_{};
    bool apart_ = false;
};

class CrashTest : public ::testing::Test {
protected:
    TrafficTotals counters() {
        TrafficTotals totals{};
        for (int counter = 0; counter < COUNTER_COUNT; ++counter)
            totals.*COUNTERS[counter] = daemon.platform().counters[counter].load();
        return totals;
    }

    // Every counter grows, so that each sample half a minute later writes
    // one entry per category.
    void grow() {
        std::uniform_int_distribution<uint32_t> growth(1, 200'000);
        for (auto& counter : daemon.platform().counters)
            counter.fetch_add(growth(random));
        now += 30;
        daemon.setTime(now);
    }

    // What a restart must serve: every byte the counters moved since boot,
    // none twice, and of that exactly what the log holds as written.
    void expectTotalsOfTheLog(const Probe& first) {
        ASSERT_TRUE(first.answered);
        EXPECT_EQ(std::memcmp(&first.summary.allTime, &expected, sizeof expected), 0)
            << "served " << describe(first.summary.allTime) << "counted " << describe(expected);
        const LogContents log = readLog(daemon.root().readFile(daemon.dataFile(USAGE_LOG_NAME)));
        EXPECT_TRUE(log.wellFormed);
        const TrafficTotals written = writtenPart(first.summary);
        EXPECT_EQ(std::memcmp(&log.sum, &written, sizeof written), 0)
            << "log " << describe(log.sum) << "served as written " << describe(written);
    }

    ProcessorsApart processors;
    DaemonUnderTest daemon;
    std::mt19937 random{20261217};
    int32_t now = START_TIME;
    TrafficTotals expected{};  // the counters' growth since boot
};

TEST_F(CrashTest, KilledWhileAppendingLosesNothingReportedAndCountsNothingTwice) {
    // One clean stop first, so that a cache exists for every later start to
    // be tempted by.
    grow();
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(probe(daemon).answered);
    ASSERT_TRUE(sendRequest(daemon.serverPath(), 0, CMD_STOP));
    ASSERT_TRUE(daemon.waitForExit().has_value());

    std::uniform_int_distribution<int> reportedSamples(0, 6);
    // The daemon serves a request in tens of microseconds on an idle
    // machine: most kills land before, inside or just after its appends.
    std::uniform_int_distribution<int> killDelayMicroseconds(0, 60);
    for (int kill = 0; kill < KILLS; ++kill) {
        SCOPED_TRACE("start after kill " + std::to_string(kill));
        ASSERT_TRUE(daemon.start());
        processors.place(daemon.pid());
        // The counters stand still: the first sample only catches up with
        // whatever the killed run had not written yet.
        expected = counters();
        ASSERT_NO_FATAL_FAILURE(expectTotalsOfTheLog(probe(daemon)));
        if (HasFailure())
            break;

        TrafficTotals reported{};
        for (int sample = reportedSamples(random); sample >= 0; --sample) {
            grow();
            const Probe answered = probe(daemon);
            ASSERT_TRUE(answered.answered);
            reported = writtenPart(answered.summary);
        }
        // One more sample that appends as the daemon is killed, or not.
        grow();
        const TrafficTotals inFlight = counters();
        ASSERT_TRUE(sendRequest(daemon.serverPath(), UNANSWERED_CLIENT, CMD_GET_SUMMARY));
        spinFor(std::chrono::microseconds(killDelayMicroseconds(random)));
        ASSERT_EQ(::kill(daemon.pid(), SIGKILL), 0);
        ASSERT_TRUE(daemon.waitForExit().has_value());

        const LogContents log = readLog(daemon.root().readFile(daemon.dataFile(USAGE_LOG_NAME)));
        ASSERT_TRUE(log.wellFormed);
        for (int category = 0; category < CATEGORY_COUNT; ++category) {
            EXPECT_TRUE(sameCategory(log.sum, reported, category) || sameCategory(log.sum, inFlight, category))
                << "category " << category << ": log " << describe(log.sum) << "reported " << describe(reported)
                << "in flight " << describe(inFlight);
        }
        if (HasFailure())
            break;
    }
}

}  // namespace
