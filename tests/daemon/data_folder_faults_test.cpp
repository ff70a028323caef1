// The whole daemon when its data folder fails it: a disk that is full at
// the stop, and a folder removed or a log moved away while the daemon runs.
// Whatever the summary holds survives, and the usage that waits reaches a
// log on disk.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/common.h"
#include "common/data_folder.h"
#include "support/daemon_expectations.h"
#include "support/daemon_harness.h"
#include "support/usage_log_builder.h"
#include "usagelog/usage_log.h"

namespace {

using namespace daemon_testing;
using testing_support::compactEntry;

using Counts = std::array<uint64_t, COUNTER_COUNT>;

constexpr size_t PAGE = 4096;

Counts countsOf(const TrafficTotals& totals) {
    Counts counts{};
    for (int counter = 0; counter < COUNTER_COUNT; ++counter)
        counts[counter] = totals.*COUNTERS[counter];
    return counts;
}

// The entries of a log file after its header, as written.
std::vector<UsageLogEntry> entriesOf(const std::vector<uint8_t>& log) {
    if (log.size() < LOG_HEADER_SIZE)
        return {};
    std::vector<UsageLogEntry> entries((log.size() - LOG_HEADER_SIZE) / LOG_SLOT_SIZE);
    std::memcpy(entries.data(), log.data() + LOG_HEADER_SIZE, entries.size() * LOG_SLOT_SIZE);
    return entries;
}

// Per counter, the sum of everything the log's compact entries record (the
// cases here make no pairs).
Counts loggedTotals(const std::vector<uint8_t>& log) {
    Counts totals{};
    for (const UsageLogEntry& entry : entriesOf(log)) {
        const int category = entry.flags & ENTRY_CATEGORY_MASK;
        totals[2 * category] += entry.word0;
        totals[2 * category + 1] += entry.word1;
    }
    return totals;
}

bool sameEntry(const UsageLogEntry& a, const UsageLogEntry& b) {
    return a.time == b.time && a.flags == b.flags && a.word0 == b.word0 && a.word1 == b.word1;
}

// Mounts of this test's process alone, made in a mount namespace of its
// own (the daemon it starts shares it), undone when destroyed. Needs root.
class PrivateMounts {
public:
    PrivateMounts() {
        usable_ = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    ~PrivateMounts() {
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }
    PrivateMounts(const PrivateMounts&) = delete;
    PrivateMounts& operator=(const PrivateMounts&) = delete;

    bool usable() const { return usable_; }

    bool tmpfs(const std::string& folder, size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        return remember(folder, mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()));
    }
    // The folder read-only at its own place: not even root writes in it.
    bool readOnly(const std::string& folder) {
        if (!remember(folder, mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr)))
            return false;
        return mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    void undo(const std::string& folder) {
        umount2(folder.c_str(), MNT_DETACH);
        std::erase(mounted_, folder);
    }

private:
    bool remember(const std::string& folder, int result) {
        if (result != 0)
            return false;
        mounted_.push_back(folder);
        return true;
    }

    bool usable_ = false;
    std::vector<std::string> mounted_;
};

class DataFolderFaultTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(folder()); }

    // The counters grow; the summary must count all of it.
    void grow(Category category, uint32_t received, uint32_t sent) {
        reading[2 * category] += received;
        reading[2 * category + 1] += sent;
        daemon.setCounters(category, reading[2 * category], reading[2 * category + 1]);
        counted[2 * category] += received;
        counted[2 * category + 1] += sent;
    }

    UsageSummary sampleAt(int32_t time) {
        daemon.setTime(time);
        const Probe result = probe(daemon);
        EXPECT_TRUE(result.answered) << "no summary at " << time;
        return result.summary;
    }

    std::string fillerPath() const { return daemon.dataFile("filler"); }

    // The disk fills; every 30 s each category grows and the log goes on in
    // the space it holds until an append finds none, at `now`.
    void fillDiskUntilAppendsFail(int32_t& now) {
        const int fd = open(fillerPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::vector<char> page(PAGE, 'f');
        while (write(fd, page.data(), page.size()) > 0) {
        }
        const int error = errno;
        close(fd);
        ASSERT_EQ(error, ENOSPC);
        for (int round = 0; round < 1000; ++round) {
            grow(wifi, 100, 0);
            grow(gprs, 10, 0);
            grow(hotspot, 1, 0);
            now += 30;
            if (sampleAt(now).lastLogTime[wifi] != now)
                return;
        }
        FAIL() << "the log never met the full disk";
    }

    std::string folder() const { return daemon.root().host(DATA_FOLDER); }
    std::string logPath() const { return daemon.dataFile(USAGE_LOG_NAME); }
    std::vector<uint8_t> logBytes() const { return daemon.root().readFile(logPath()); }

    UsageLogHeader logHeader() const {
        UsageLogHeader header{};
        const std::vector<uint8_t> log = logBytes();
        if (log.size() >= sizeof header)
            std::memcpy(&header, log.data(), sizeof header);
        return header;
    }

    DaemonUnderTest daemon;
    // Destroyed before the daemon: its root lies below these mounts.
    PrivateMounts mounts;
    std::array<uint32_t, COUNTER_COUNT> reading{};
    Counts counted{};
};

// The stop on a full disk: no new cache file can be made, so the old one is
// written over in place, and the next boot starts from every total,
// including the usage whose appends failed.
TEST_F(DataFolderFaultTest, FullDiskAtTheStopKeepsEveryTotalAndThePendingUsage) {
    if (!mounts.usable() || !mounts.tmpfs(folder(), 16 * PAGE))
        GTEST_SKIP() << "a private mount namespace with a tmpfs needs root (CAP_SYS_ADMIN)";
    grow(wifi, 1000, 200);
    grow(hotspot, 300, 40);
    ASSERT_TRUE(daemon.start());
    int32_t now = START_TIME;
    UsageSummary summary = sampleAt(now);
    ASSERT_EQ(summary.pending.wifiIn, 0u);

    ASSERT_NO_FATAL_FAILURE(fillDiskUntilAppendsFail(now));
    const std::string filler = fillerPath();

    // 15,000 B received on wifi and 2,000 B sent on hotspot wait.
    grow(wifi, 15'000, 0);
    grow(hotspot, 0, 2000);
    now += 30;
    summary = sampleAt(now);
    EXPECT_EQ(summary.pending.wifiIn, 15'100u);
    EXPECT_EQ(summary.pending.hotspotOut, 2000u);
    const Counts pending = countsOf(summary.pending);
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    ASSERT_NO_FATAL_FAILURE(expectCleanExit(daemon));
    EXPECT_EQ(daemon.root().readFile(daemon.dataFile(SUMMARY_CACHE_NAME)).size(), CACHE_FILE_SIZE);

    // A new boot on the same full disk: its counters start again.
    now += 600;
    daemon.setTime(now);
    daemon.reboot(now - 60);
    reading = {};
    for (const Category category : {wifi, gprs, hotspot})
        daemon.setCounters(category, 0, 0);
    ASSERT_TRUE(daemon.start());
    summary = sampleAt(now);
    EXPECT_EQ(countsOf(summary.allTime), counted);
    EXPECT_EQ(countsOf(summary.pending), pending);

    // Room again: the waiting usage reaches the log, all of it once.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    grow(wifi, 10, 1);
    grow(hotspot, 30, 3);
    summary = sampleAt(now + 30);
    EXPECT_EQ(countsOf(summary.pending), Counts{});
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_EQ(loggedTotals(logBytes()), counted);
}

// Usage that waits across a local midnight (the daemon runs in UTC) is
// logged in one record per day, each at the time of the last sample of its
// day: a rebuild puts the usage of the last day of a billing period in that
// period and that day, not in the next. The same when the daemon is
// restarted after midnight while the disk is still full: the cache keeps
// the days apart.
class MidnightWaitTest : public DataFolderFaultTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MidnightWaitTest, UsageWaitingAcrossMidnightIsLoggedInTheDaysItWasCounted) {
    constexpr int32_t MIDNIGHT = 1'701'388'800;  // 2023-12-01 00:00 UTC, a billing day 1
    const bool restartWhileFull = GetParam();
    if (!mounts.usable() || !mounts.tmpfs(folder(), 16 * PAGE))
        GTEST_SKIP() << "a private mount namespace with a tmpfs needs root (CAP_SYS_ADMIN)";
    int32_t now = MIDNIGHT - 3 * 3600;
    daemon.setTime(now);
    daemon.reboot(now - 600);
    grow(wifi, 1000, 100);
    grow(gprs, 1000, 100);
    grow(hotspot, 1000, 100);
    ASSERT_TRUE(daemon.start());
    sampleAt(now);
    ASSERT_NO_FATAL_FAILURE(fillDiskUntilAppendsFail(now));
    ASSERT_LT(now, MIDNIGHT - 600) << "the disk filled too late for the case";

    grow(wifi, 15'000, 50);
    sampleAt(MIDNIGHT - 300);  // 23:55
    grow(wifi, 500, 5);
    UsageSummary summary = sampleAt(MIDNIGHT + 180);  // 00:03, still full
    EXPECT_EQ(summary.today.wifiIn, 500u);
    if (restartWhileFull) {
        daemon.setTime(MIDNIGHT + 240);
        ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
        ASSERT_TRUE(daemon.start());
        EXPECT_EQ(countsOf(sampleAt(MIDNIGHT + 300).pending), countsOf(summary.pending));
    }
    ASSERT_EQ(unlink(fillerPath().c_str()), 0);
    summary = sampleAt(MIDNIGHT + 360);  // 00:06, room again
    EXPECT_EQ(countsOf(summary.pending), Counts{});
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    const std::vector<uint8_t> log = logBytes();
    EXPECT_EQ(loggedTotals(log), counted);
    for (const UsageLogEntry& entry : entriesOf(log)) {
        const bool newDay = entry.time >= MIDNIGHT;
        EXPECT_EQ(entry.time, newDay ? MIDNIGHT + 360 : std::min(entry.time, MIDNIGHT - 300));
        if (newDay) {
            EXPECT_TRUE(sameEntry(entry, compactEntry(MIDNIGHT + 360, wifi, 500, 5)));
        }
    }

    // Rebuilt from the log alone, the new day and billing period hold only
    // what was counted in them.
    ASSERT_EQ(unlink(daemon.dataFile(SUMMARY_CACHE_NAME).c_str()), 0);
    ASSERT_TRUE(daemon.start());
    summary = sampleAt(MIDNIGHT + 390);
    EXPECT_EQ(countsOf(summary.today), (Counts{500, 5, 0, 0, 0, 0}));
    EXPECT_EQ(countsOf(summary.billingPeriod), (Counts{500, 5, 0, 0, 0, 0}));
    EXPECT_EQ(countsOf(summary.allTime), counted);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

INSTANTIATE_TEST_SUITE_P(Restarts, MidnightWaitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "RestartedWhileFull" : "Running";
                         });

// A removed folder is made again, as it was, at the next write, and the
// log goes on there; removed again right before a stop, the stop makes it
// with the log that takes the last usage and the cache beside it.
TEST_F(DataFolderFaultTest, RemovedFolderIsMadeAgainAsItWasWithTheLogGoingOnInIt) {
    constexpr gid_t GROUP = 4242;
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the folder another group needs root";
    ASSERT_EQ(chown(folder().c_str(), 0, GROUP), 0);
    ASSERT_EQ(chmod(folder().c_str(), 03770), 0);
    grow(wifi, 15'000, 100);
    ASSERT_TRUE(daemon.start());
    UsageSummary summary = sampleAt(START_TIME);
    ASSERT_EQ(logHeader().headerSize, LOG_HEADER_SIZE);

    std::filesystem::remove_all(folder());
    grow(wifi, 7000, 20);
    summary = sampleAt(START_TIME + 30);
    EXPECT_EQ(summary.pending.wifiIn, 0u);
    EXPECT_EQ(countsOf(summary.allTime), counted);
    struct stat status {};
    ASSERT_EQ(stat(folder().c_str(), &status), 0) << "the folder was not made again";
    EXPECT_EQ(status.st_mode & 07777, 03770u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, GROUP);
    std::vector<UsageLogEntry> entries = entriesOf(logBytes());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(sameEntry(entries[0], compactEntry(START_TIME + 30, wifi, 7000, 20)));

    // Removed again, and the daemon stopped before any write.
    std::filesystem::remove_all(folder());
    grow(wifi, 500, 5);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    entries = entriesOf(logBytes());
    ASSERT_EQ(entries.size(), 1u) << "the last usage is in no log on disk";
    EXPECT_EQ(entries[0].word0, 500u);
    EXPECT_EQ(logHeader().entryCount, 1u);
    EXPECT_EQ(daemon.root().readFile(daemon.dataFile(SUMMARY_CACHE_NAME)).size(), CACHE_FILE_SIZE);

    // The next start takes the cache, whose totals hold what the log lost.
    ASSERT_TRUE(daemon.start());
    summary = sampleAt(START_TIME + 90);
    EXPECT_EQ(countsOf(summary.allTime), counted);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

// Where the daemon may not make the folder (its parent is read-only to it),
// the usage waits until someone makes it, then goes to a log there; a stop
// meanwhile makes no folder that holds the cache alone.
TEST_F(DataFolderFaultTest, FolderTheDaemonMayNotMakeIsAwaited) {
    const std::string parent = std::filesystem::path(folder()).parent_path();
    if (!mounts.usable())
        GTEST_SKIP() << "a private mount namespace needs root (CAP_SYS_ADMIN)";
    grow(wifi, 1000, 10);
    ASSERT_TRUE(daemon.start());
    sampleAt(START_TIME);

    std::filesystem::remove_all(folder());
    ASSERT_TRUE(mounts.readOnly(parent)) << std::strerror(errno);
    grow(wifi, 7000, 70);
    UsageSummary summary = sampleAt(START_TIME + 30);
    EXPECT_EQ(summary.pending.wifiIn, 7000u);
    summary = sampleAt(START_TIME + 60);
    EXPECT_EQ(summary.pending.wifiIn, 7000u);
    EXPECT_FALSE(daemon.root().exists(folder()));

    mounts.undo(parent);
    ASSERT_EQ(mkdir(folder().c_str(), 0750), 0);
    grow(wifi, 500, 5);
    summary = sampleAt(START_TIME + 90);
    EXPECT_EQ(summary.pending.wifiIn, 0u);
    std::vector<UsageLogEntry> entries = entriesOf(logBytes());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(sameEntry(entries[0], compactEntry(START_TIME + 90, wifi, 7500, 75)));

    std::filesystem::remove_all(folder());
    ASSERT_TRUE(mounts.readOnly(parent)) << std::strerror(errno);
    grow(wifi, 300, 3);
    summary = sampleAt(START_TIME + 120);
    EXPECT_EQ(summary.pending.wifiIn, 300u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    mounts.undo(parent);
    EXPECT_FALSE(daemon.root().exists(folder())) << "the stop made a folder of its own";
}

// How the log leaves its name while the daemon runs, its file kept
// elsewhere under one name.
enum class LogMove { renamed, linkedElsewhereThenRemoved };

void PrintTo(LogMove move, std::ostream* out) {
    *out << (move == LogMove::renamed ? "Renamed" : "LinkedElsewhereThenRemoved");
}

class MovedLogTest : public DataFolderFaultTest, public ::testing::WithParamInterface<LogMove> {};

// The moved file still has a link, but it is no longer the log: the next
// write goes to a log at the name, as after a plain removal, and the moved
// file never takes another byte.
TEST_P(MovedLogTest, NextWriteGoesToALogAtTheNameAndNoneToTheMovedFile) {
    grow(wifi, 15'000, 100);
    ASSERT_TRUE(daemon.start());
    sampleAt(START_TIME);
    const std::vector<uint8_t> before = logBytes();
    ASSERT_EQ(entriesOf(before).size(), 1u);

    std::string moved = logPath() + ".old";
    if (GetParam() == LogMove::linkedElsewhereThenRemoved) {
        moved = daemon.root().host("/elsewhere/log");
        std::filesystem::create_directories(std::filesystem::path(moved).parent_path());
        ASSERT_EQ(link(logPath().c_str(), moved.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(unlink(logPath().c_str()), 0) << std::strerror(errno);
    } else {
        ASSERT_EQ(rename(logPath().c_str(), moved.c_str()), 0) << std::strerror(errno);
    }
    grow(wifi, 7000, 20);
    grow(gprs, 300, 4);
    UsageSummary summary = sampleAt(START_TIME + 30);
    EXPECT_EQ(summary.pending.wifiIn, 0u);
    EXPECT_EQ(countsOf(summary.allTime), counted);
    std::vector<UsageLogEntry> entries = entriesOf(logBytes());
    ASSERT_EQ(entries.size(), 2u) << "no log at the name took the usage";
    EXPECT_TRUE(sameEntry(entries[0], compactEntry(START_TIME + 30, wifi, 7000, 20)));
    EXPECT_TRUE(sameEntry(entries[1], compactEntry(START_TIME + 30, gprs, 300, 4)));

    grow(wifi, 500, 5);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_EQ(daemon.root().readFile(moved), before) << "the moved file was written";
    EXPECT_EQ(logHeader().entryCount, 3u);
    EXPECT_EQ(entriesOf(logBytes()).size(), 3u);

    // The log at the name holds everything counted since the move, for any
    // later rebuild from it.
    Counts sinceMove = counted;
    sinceMove[2 * wifi] -= 15'000;
    sinceMove[2 * wifi + 1] -= 100;
    EXPECT_EQ(loggedTotals(logBytes()), sinceMove);
}

INSTANTIATE_TEST_SUITE_P(Moves, MovedLogTest, ::testing::Values(LogMove::renamed, LogMove::linkedElsewhereThenRemoved),
                         ::testing::PrintToStringParamName());

}  // namespace
