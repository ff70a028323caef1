// The whole daemon with its data folder on a small tmpfs that fills up:
// appends go on into the page the log reserved ahead, then fail without
// leaving anything behind, the usage they would have logged waits in the
// summary, and all of it reaches the log once there is room again.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/common.h"
#include "common/control_protocol.h"
#include "common/data_folder.h"
#include "support/daemon_harness.h"
#include "support/usage_log_builder.h"
#include "usagelog/usage_log.h"

namespace {

using namespace daemon_testing;
using testing_support::pairInHalf;
using testing_support::pairOutHalf;
using testing_support::recordBytes;

using Counts = std::array<uint64_t, COUNTER_COUNT>;

constexpr size_t TMPFS_BYTES = 64 * 1024;
constexpr size_t PAGE = 4096;
// Slots in the log when its appends meet the full disk: the file then ends
// one slot short of the end of its second page, the one reserved ahead
// before the disk filled, so a pair's first half still fits in a page the
// file owns and only its second half finds no room.
constexpr uint32_t SLOTS_BEFORE_FULL = 507;
static_assert(LOG_HEADER_SIZE + LOG_SLOT_SIZE * SLOTS_BEFORE_FULL == 2 * PAGE - LOG_SLOT_SIZE);

constexpr Counts START_COUNTERS = {1000, 2000, 300'000, 40'000, 5, 7};

// Growth of each counter per 30-second round while the log fills.
constexpr Counts ROUND_GROWTH = {1500, 400, 700, 90, 60, 25};
// Growth per sample inside one log interval: five of these make every
// category's received pending count exceed 2^32, so each is logged as a pair.
constexpr uint32_t BIG_GROWTH = 1'000'000'000;
constexpr Counts BIG_GROWTH_STEP = {BIG_GROWTH, 100, BIG_GROWTH, 200, BIG_GROWTH, 300};
constexpr int BIG_STEPS = 5;
// Growth per sample while the disk is full, and once room is back.
constexpr Counts FULL_GROWTH = {3000, 500, 2000, 300, 1000, 100};
constexpr Counts LAST_GROWTH = {10, 20, 30, 40, 50, 60};

Counts countsOf(const TrafficTotals& totals) {
    Counts counts{};
    for (int counter = 0; counter < COUNTER_COUNT; ++counter)
        counts[counter] = totals.*COUNTERS[counter];
    return counts;
}

// Two log images compared by their sizes and their first differing byte.
::testing::AssertionResult sameLog(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected) {
    size_t first = 0;
    while (first < actual.size() && first < expected.size() && actual[first] == expected[first])
        ++first;
    if (first == actual.size() && first == expected.size())
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure()
                   << "the log holds " << actual.size() << " bytes, " << expected.size() << " expected";
    if (first < actual.size() && first < expected.size()) {
        failure << "; first difference at byte " << first;
        if (first >= LOG_HEADER_SIZE)
            failure << " (slot " << (first - LOG_HEADER_SIZE) / LOG_SLOT_SIZE << ")";
    }
    return failure;
}

// Per counter, the sum of everything the log's slots record.
Counts loggedTotals(const std::vector<uint8_t>& log) {
    Counts totals{};
    for (size_t offset = LOG_HEADER_SIZE; offset + LOG_SLOT_SIZE <= log.size(); offset += LOG_SLOT_SIZE) {
        UsageLogEntry entry;
        std::memcpy(&entry, log.data() + offset, sizeof entry);
        const int category = entry.flags & ENTRY_CATEGORY_MASK;
        const bool in = (entry.flags & ENTRY_IN) != 0;
        const bool out = (entry.flags & ENTRY_OUT) != 0;
        if (in && out) {
            totals[2 * category] += entry.word0;
            totals[2 * category + 1] += entry.word1;
        } else {
            const uint64_t count = entry.word0 | uint64_t{entry.word1} << 32;
            totals[2 * category + (in ? 0 : 1)] += count;
        }
    }
    return totals;
}

class FullDiskTest : public ::testing::Test {
protected:
    // Grows the fake counters (32-bit, wrapping as the interfaces' do) and
    // what the summary must have counted and still hold pending.
    void grow(const Counts& by) {
        for (int counter = 0; counter < COUNTER_COUNT; ++counter) {
            reading[counter] += static_cast<uint32_t>(by[counter]);
            daemon.platform().counters[counter] = reading[counter];
            counted[counter] += by[counter];
            pending[counter] += by[counter];
        }
    }

    // The pending usage of every category has gone to the log.
    void logged() { pending = {}; }

    // A sample at `time` through a probe. The clock moves after the
    // counters, and the daemon's own timed samples between two steps reach
    // the same state as the probe would.
    UsageSummary sampleAt(int32_t time) {
        daemon.setTime(time);
        const Probe result = probe(daemon);
        EXPECT_TRUE(result.answered) << "no summary at " << time;
        return result.summary;
    }

    std::string logPath() const { return daemon.insideView(daemon.dataFile(USAGE_LOG_NAME)); }
    std::vector<uint8_t> logBytes() const { return daemon.root().readFile(logPath()); }

    DaemonUnderTest daemon;
    std::array<uint32_t, COUNTER_COUNT> reading{};
    Counts counted{};
    Counts pending{};
};

TEST_F(FullDiskTest, FailedAppendsLeaveLogWholeAndPendingUsageIsLoggedWhenRoomReturns) {
    daemon.dataFolderOnTmpfs(TMPFS_BYTES);
    grow(START_COUNTERS);
    if (!daemon.start()) {
        const std::optional<int> status = daemon.waitForExit();
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == PRIVATE_MOUNT_REFUSED_EXIT)
            GTEST_SKIP() << "a private mount namespace with a tmpfs needs root (CAP_SYS_ADMIN)";
        FAIL() << "the daemon did not bind its socket; status " << status.value_or(-1);
    }
    const std::string folder = daemon.insideView(daemon.root().host(DATA_FOLDER));
    struct statfs fileSystem;
    ASSERT_EQ(statfs(folder.c_str(), &fileSystem), 0);
    ASSERT_EQ(fileSystem.f_type, static_cast<decltype(fileSystem.f_type)>(TMPFS_MAGIC));

    UsageSummary summary = sampleAt(START_TIME);
    logged();
    // The disk fills: every page the tmpfs may hold is in use.
    const std::string filler = daemon.insideView(daemon.dataFile("filler"));
    {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << filler << ": " << std::strerror(errno);
        const std::vector<char> page(PAGE, 'f');
        ssize_t written;
        size_t total = 0;
        while ((written = write(fd, page.data(), page.size())) > 0)
            total += static_cast<size_t>(written);
        const int error = errno;
        close(fd);
        ASSERT_EQ(error, ENOSPC) << "the filler stopped at " << total << " bytes";
    }

    // The log goes on filling the page it owns and the one it reserved, up
    // to one slot short of the second page's end: the first sample logged
    // all three categories, the first three rounds log only two (the
    // hotspot counters stay put), each later round three:
    // 3 + 3 x 2 + 3 x 166 = 507 slots.
    int32_t now = START_TIME;
    for (int round = 1; round <= 169; ++round) {
        Counts growth = ROUND_GROWTH;
        if (round <= 3)
            growth[2 * hotspot] = growth[2 * hotspot + 1] = 0;
        grow(growth);
        now += 30;
        summary = sampleAt(now);
        logged();
    }
    const int32_t lastLogged = now;
    for (int32_t time : summary.lastLogTime)
        EXPECT_EQ(time, lastLogged);

    // Within the log interval nothing is written; every category's received
    // pending count passes 2^32.
    for (int step = 1; step <= BIG_STEPS; ++step) {
        grow(BIG_GROWTH_STEP);
        summary = sampleAt(lastLogged + step);
    }
    EXPECT_EQ(countsOf(summary.pending), pending);
    const std::vector<uint8_t> before = logBytes();
    ASSERT_EQ(before.size(), LOG_HEADER_SIZE + LOG_SLOT_SIZE * SLOTS_BEFORE_FULL);

    // Every append is a pair: its first half would fit in the log's last
    // page, its second finds no room. Nothing of it may stay in the file.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE("sample " + std::to_string(attempt) + " on the full disk");
        grow(FULL_GROWTH);
        summary = sampleAt(lastLogged + 30 * attempt);
        EXPECT_EQ(countsOf(summary.pending), pending);
        EXPECT_EQ(countsOf(summary.allTime), counted);
        for (int32_t time : summary.lastLogTime)
            EXPECT_EQ(time, lastLogged);
        EXPECT_TRUE(sameLog(logBytes(), before));
    }

    // Room again: the next sample logs each category's whole pending usage
    // as one pair, after the slots that were there.
    grow(LAST_GROWTH);
    const int32_t resumed = lastLogged + 120;
    daemon.setTime(resumed);
    ASSERT_EQ(unlink(filler.c_str()), 0) << std::strerror(errno);
    std::vector<uint8_t> expected = before;
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        for (const auto& slot : {recordBytes(pairInHalf(resumed, category, pending[2 * category])),
                                 recordBytes(pairOutHalf(resumed, category, pending[2 * category + 1]))})
            expected.insert(expected.end(), slot.begin(), slot.end());
    }
    summary = sampleAt(resumed);
    logged();
    EXPECT_EQ(countsOf(summary.pending), pending);
    EXPECT_EQ(countsOf(summary.allTime), counted);
    for (int32_t time : summary.lastLogTime)
        EXPECT_EQ(time, resumed);
    const std::vector<uint8_t> after = logBytes();
    EXPECT_TRUE(sameLog(after, expected));
    // Nothing lost, nothing twice: the log holds all growth of the counters.
    EXPECT_EQ(loggedTotals(after), counted);

    // A clean stop writes the header with the count of every slot. The
    // folder vanishes with the daemon's process; an open handle keeps it.
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderFd, 0) << std::strerror(errno);
    ASSERT_TRUE(sendRequest(daemon.serverPath(), 0, CMD_STOP));
    const std::optional<int> status = daemon.waitForExit();
    const int logFd = openat(folderFd, USAGE_LOG_NAME, O_RDONLY | O_CLOEXEC);
    close(folderFd);
    ASSERT_TRUE(status.has_value()) << "the daemon did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    ASSERT_GE(logFd, 0) << std::strerror(errno);
    UsageLogHeader header{};
    const ssize_t got = pread(logFd, &header, sizeof header, 0);
    struct stat logStatus;
    const int statResult = fstat(logFd, &logStatus);
    close(logFd);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof header));
    EXPECT_EQ(header.entryCount, SLOTS_BEFORE_FULL + 2 * CATEGORY_COUNT);
    ASSERT_EQ(statResult, 0);
    EXPECT_EQ(logStatus.st_size, static_cast<off_t>(LOG_HEADER_SIZE + LOG_SLOT_SIZE * header.entryCount));
    // The host's own file system never saw the log.
    EXPECT_FALSE(daemon.root().exists(daemon.dataFile(USAGE_LOG_NAME)));
}

}  // namespace
