// Whatever the front end's user can plant in the data folder's place or at
// a data file's name: a link at the folder is never followed, and a FIFO is
// never waited on.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/common.h"
#include "common/control_protocol.h"
#include "common/data_folder.h"
#include "support/daemon_expectations.h"
#include "support/daemon_harness.h"
#include "support/usage_log_builder.h"
#include "usagelog/usage_log.h"

namespace {

using namespace daemon_testing;
using testing_support::UsageLogBuilder;

std::vector<uint8_t> bytesOf(const void* data, size_t size) {
    const auto* first = static_cast<const uint8_t*>(data);
    return {first, first + size};
}

struct stat statusOf(const std::string& path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status;
}

class PlantedDataEntriesTest : public ::testing::Test {
protected:

    DaemonUnderTest daemon;
};

struct FolderLinkCase {
    const char* name;
    bool targetExists;
};

void PrintTo(const FolderLinkCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class DataFolderLinkTest : public PlantedDataEntriesTest, public ::testing::WithParamInterface<FolderLinkCase> {};

// The link's target may even hold a valid log and cache: a daemon that
// followed the link would serve them and write there.
TEST_P(DataFolderLinkTest, EndsTheStartAndWritesNothingAtTheTarget) {
    const std::string target = daemon.root().host("/elsewhere/folder");
    const std::vector<uint8_t> emptyLog = UsageLogBuilder().epoch(BOOT_TIME).bytes();
    UsageSummary cache;
    initSummary(&cache, 1);
    if (GetParam().targetExists) {
        daemon.root().writeFile(target + "/" + USAGE_LOG_NAME, emptyLog);
        daemon.root().writeFile(target + "/cache", bytesOf(&cache, sizeof cache));
    }
    ASSERT_EQ(symlink(target.c_str(), daemon.root().host(DATA_FOLDER).c_str()), 0);
    daemon.setCounters(wifi, 1000, 2000);

    daemon.startWithoutWaiting();
    ASSERT_NO_FATAL_FAILURE(expectCleanExit(daemon));
    EXPECT_FALSE(daemon.root().exists(daemon.serverPath()));
    EXPECT_EQ(daemon.samples(), 0u);
    if (!GetParam().targetExists) {
        EXPECT_FALSE(daemon.root().exists(target));
        return;
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(target))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{USAGE_LOG_NAME, "cache"}));
    EXPECT_EQ(daemon.root().readFile(target + "/" + USAGE_LOG_NAME), emptyLog);
    EXPECT_EQ(daemon.root().readFile(target + "/cache"), bytesOf(&cache, sizeof cache));
}

INSTANTIATE_TEST_SUITE_P(Targets, DataFolderLinkTest,
                         ::testing::Values(FolderLinkCase{"ToAFolderWithALogAndCache", true},
                                           FolderLinkCase{"Dangling", false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(PlantedDataEntriesTest, FifoAtTheCacheIsPassedOverAndTheSummaryRebuiltFromTheLog) {
    daemon.setCounters(wifi, 1000, 2000);
    daemon.setCounters(gprs, 30'000, 4000);
    ASSERT_TRUE(daemon.start());
    const Probe before = probe(daemon);
    ASSERT_TRUE(before.answered);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    const std::string cache = daemon.dataFile("cache");
    ASSERT_EQ(unlink(cache.c_str()), 0);
    ASSERT_EQ(mkfifo(cache.c_str(), 0666), 0);
    ASSERT_TRUE(daemon.start()) << "the start did not come as far as the socket";
    const Probe after = probe(daemon);
    ASSERT_TRUE(after.answered);
    EXPECT_EQ(daemon.output(), "") << "the rebuild from the log failed";
    EXPECT_EQ(bytesOf(&after.summary.allTime, sizeof after.summary.allTime),
              bytesOf(&before.summary.allTime, sizeof before.summary.allTime));

    // The stop saves a regular cache in the FIFO's place.
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_EQ(daemon.root().readFile(cache).size(), CACHE_FILE_SIZE);
}

// What a member of the folder's group can leave at the log's name while no
// log exists: none of it is opened or written through; it is set aside as a
// damaged log is, under the first free name, and a new log takes the usage.
enum class PlantedEntry { linkToALog, fifo, folder, folderWithTheAsideNameTaken };

void PrintTo(PlantedEntry entry, std::ostream* out) {
    switch (entry) {
    case PlantedEntry::linkToALog:
        *out << "SymbolicLinkToALog";
        return;
    case PlantedEntry::fifo:
        *out << "Fifo";
        return;
    case PlantedEntry::folder:
        *out << "Folder";
        return;
    case PlantedEntry::folderWithTheAsideNameTaken:
        *out << "FolderWithTheAsideNameTaken";
        return;
    }
}

class PlantedLogEntryTest : public PlantedDataEntriesTest, public ::testing::WithParamInterface<PlantedEntry> {};

TEST_P(PlantedLogEntryTest, IsSetAsideAndANewLogTakesTheUsage) {
    constexpr uint32_t PLANTED_USAGE = 7'777'777;
    std::filesystem::create_directories(daemon.root().host(DATA_FOLDER));
    const std::string log = daemon.dataFile(USAGE_LOG_NAME);
    const std::string target = daemon.root().host("/elsewhere/log");
    const std::vector<uint8_t> targetLog =
        UsageLogBuilder().epoch(BOOT_TIME).compact(BOOT_TIME + 10, wifi, PLANTED_USAGE, PLANTED_USAGE).bytes();
    const std::vector<uint8_t> takenAside = {1, 2, 3};
    std::string aside = daemon.dataFile(DAMAGED_LOG_NAME);
    switch (GetParam()) {
    case PlantedEntry::linkToALog:
        daemon.root().writeFile(target, targetLog);
        ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
        break;
    case PlantedEntry::fifo:
        ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
        break;
    case PlantedEntry::folderWithTheAsideNameTaken:
        daemon.root().writeFile(aside, takenAside);
        aside += ".1";
        [[fallthrough]];
    case PlantedEntry::folder:
        daemon.root().writeFile(log + "/inside", takenAside);
        break;
    }
    const mode_t plantedType = statusOf(log).st_mode & S_IFMT;
    const ino_t plantedInode = statusOf(log).st_ino;

    daemon.setCounters(wifi, 1000, 2000);
    ASSERT_TRUE(daemon.start()) << "the start did not come as far as the socket";
    const Probe answer = probe(daemon);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.summary.allTime.wifiIn, 1000u) << "the planted entry was read as a log";
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    EXPECT_EQ(statusOf(aside).st_mode & S_IFMT, plantedType);
    EXPECT_EQ(statusOf(aside).st_ino, plantedInode) << "the planted entry is not the one set aside";
    const struct stat own = statusOf(log);
    EXPECT_TRUE(S_ISREG(own.st_mode));
    EXPECT_EQ(own.st_uid, geteuid());
    EXPECT_EQ(daemon.root().readFile(log),
              UsageLogBuilder().epoch(BOOT_TIME).compact(START_TIME, wifi, 1000, 2000).bytes());
    if (GetParam() == PlantedEntry::linkToALog) {
        EXPECT_EQ(daemon.root().readFile(target), targetLog) << "the daemon wrote through the link";
    }
    if (GetParam() == PlantedEntry::folderWithTheAsideNameTaken) {
        EXPECT_EQ(daemon.root().readFile(daemon.dataFile(DAMAGED_LOG_NAME)), takenAside);
    }
    if (GetParam() == PlantedEntry::folder || GetParam() == PlantedEntry::folderWithTheAsideNameTaken) {
        EXPECT_EQ(daemon.root().readFile(aside + "/inside"), takenAside);
    }

    // The next start finds the daemon's own log and goes on with it.
    daemon.setTime(START_TIME + 60);
    daemon.setCounters(wifi, 1500, 2000);
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(probe(daemon).summary.allTime.wifiIn, 1500u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedLogEntryTest,
                         ::testing::Values(PlantedEntry::linkToALog, PlantedEntry::fifo, PlantedEntry::folder,
                                           PlantedEntry::folderWithTheAsideNameTaken),
                         ::testing::PrintToStringParamName());

// A data file that is not the daemon's own, as a member of the folder's
// group can leave one at the name of a missing log or cache: a file of the
// member's, or a hard link to a file the member does not own (one of the
// daemon's user stands for it where the test cannot give files away; a
// cache is refused under a second name whoever owns it).
enum class Planted { otherOwner, hardLink, hardLinkToAnotherOwnersFile };

void PrintTo(Planted planted, std::ostream* out) {
    switch (planted) {
    case Planted::otherOwner:
        *out << "OfAnotherOwner";
        return;
    case Planted::hardLink:
        *out << "HardLink";
        return;
    case Planted::hardLinkToAnotherOwnersFile:
        *out << "HardLinkToAnotherOwnersFile";
        return;
    }
}

class PlantedDataFileTest : public PlantedDataEntriesTest, public ::testing::WithParamInterface<Planted> {
protected:
    // Puts `bytes` at the data file `name` in the planted way. A hard link
    // shares its file with `victim`, another name below the root.
    void plant(const char* name, const std::vector<uint8_t>& bytes) {
        const std::string path = daemon.dataFile(name);
        std::filesystem::create_directories(daemon.root().host(DATA_FOLDER));
        if (GetParam() == Planted::otherOwner) {
            daemon.root().writeFile(path, bytes);
            ASSERT_EQ(chown(path.c_str(), OTHER_USER, OTHER_USER), 0) << std::strerror(errno);
            return;
        }
        daemon.root().writeFile(victim, bytes);
        if (GetParam() == Planted::hardLinkToAnotherOwnersFile) {
            ASSERT_EQ(chown(victim.c_str(), OTHER_USER, OTHER_USER), 0) << std::strerror(errno);
        }
        ASSERT_EQ(link(victim.c_str(), path.c_str()), 0) << std::strerror(errno);
    }

    void SetUp() override {
        if (GetParam() != Planted::hardLink && geteuid() != 0)
            GTEST_SKIP() << "needs root to give a file to another user";
    }

    static constexpr uid_t OTHER_USER = 65534;
    const std::string victim = daemon.root().host("/elsewhere/victim");
};

INSTANTIATE_TEST_SUITE_P(Ways, PlantedDataFileTest,
                         ::testing::Values(Planted::otherOwner, Planted::hardLink,
                                           Planted::hardLinkToAnotherOwnersFile),
                         ::testing::PrintToStringParamName());

// A log of the daemon's own user under a second name is a backup that user
// made, not a plant: the kernel's protected hard links let no one else link
// it. Only the ways that are not the daemon's own apply to the log.
class PlantedLogFileTest : public PlantedDataFileTest {};

INSTANTIATE_TEST_SUITE_P(Ways, PlantedLogFileTest,
                         ::testing::Values(Planted::otherOwner, Planted::hardLinkToAnotherOwnersFile),
                         ::testing::PrintToStringParamName());

// A valid log with usage is planted before the first start: the daemon sets
// it aside as a damaged log, starts its own, and never writes the planted
// file nor counts its usage.
TEST_P(PlantedLogFileTest, LogIsSetAsideAndNeverWritten) {
    constexpr uint32_t PLANTED_USAGE = 7'777'777;
    const std::vector<uint8_t> planted =
        UsageLogBuilder().epoch(BOOT_TIME).compact(BOOT_TIME + 10, wifi, PLANTED_USAGE, PLANTED_USAGE).bytes();
    ASSERT_NO_FATAL_FAILURE(plant(USAGE_LOG_NAME, planted));
    const struct stat plantedStatus = statusOf(daemon.dataFile(USAGE_LOG_NAME));

    daemon.setCounters(wifi, 1000, 2000);
    ASSERT_TRUE(daemon.start());
    const Probe answer = probe(daemon);
    ASSERT_TRUE(answer.answered);
    EXPECT_LT(answer.summary.allTime.wifiIn, PLANTED_USAGE) << "the planted usage was counted";
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    const struct stat aside = statusOf(daemon.dataFile(DAMAGED_LOG_NAME));
    EXPECT_EQ(aside.st_ino, plantedStatus.st_ino) << "the planted file is not the one set aside";
    EXPECT_EQ(daemon.root().readFile(daemon.dataFile(DAMAGED_LOG_NAME)), planted);
    const struct stat own = statusOf(daemon.dataFile(USAGE_LOG_NAME));
    EXPECT_NE(own.st_ino, plantedStatus.st_ino);
    EXPECT_EQ(own.st_uid, geteuid());
    EXPECT_EQ(own.st_nlink, 1u);
    const std::vector<uint8_t> log = daemon.root().readFile(daemon.dataFile(USAGE_LOG_NAME));
    EXPECT_GT(log.size(), LOG_HEADER_SIZE) << "the daemon's usage went nowhere";
    if (GetParam() != Planted::otherOwner) {
        EXPECT_EQ(daemon.root().readFile(victim), planted) << "the daemon wrote through the link";
    }
}

// After a clean run, the cache is replaced by a planted one whose record is
// whole and of this layout: the daemon rebuilds from its log instead.
TEST_P(PlantedDataFileTest, CacheIsRejectedAndTheSummaryRebuiltFromTheLog) {
    daemon.setCounters(wifi, 1000, 2000);
    daemon.setCounters(gprs, 30'000, 4000);
    ASSERT_TRUE(daemon.start());
    const Probe before = probe(daemon);
    ASSERT_TRUE(before.answered);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    const std::string cache = daemon.dataFile("cache");
    // The daemon's own file, whatever follows its record, with other totals.
    std::vector<uint8_t> planted = daemon.root().readFile(cache);
    ASSERT_GE(planted.size(), sizeof(UsageSummary));
    UsageSummary record;
    std::memcpy(&record, planted.data(), sizeof record);
    record.allTime.wifiIn += 5'000'000'000;
    record.wifiMonthlyLimit = 123;
    std::memcpy(planted.data(), &record, sizeof record);
    ASSERT_EQ(unlink(cache.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(plant("cache", planted));

    ASSERT_TRUE(daemon.start());
    const Probe after = probe(daemon);
    ASSERT_TRUE(after.answered);
    EXPECT_EQ(daemon.output(), "") << "the rebuild from the log failed";
    EXPECT_EQ(bytesOf(&after.summary.allTime, sizeof after.summary.allTime),
              bytesOf(&before.summary.allTime, sizeof before.summary.allTime));
    EXPECT_EQ(after.summary.wifiMonthlyLimit, 0u) << "the planted cache was trusted";
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_EQ(statusOf(cache).st_uid, geteuid());
    EXPECT_EQ(statusOf(cache).st_nlink, 1u);
    if (GetParam() != Planted::otherOwner) {
        EXPECT_EQ(daemon.root().readFile(victim), planted);
    }
}

// A backup of the daemon's own log made with `cp -al` (a second hard link)
// is no plant: the log is kept and the totals go on. The log is still the
// file at its name: renamed while the daemon runs, it takes no more usage,
// though it keeps its second link.
TEST_F(PlantedDataEntriesTest, OwnLogWithABackupLinkIsKeptAndStillFollowedToItsName) {
    daemon.setCounters(wifi, 1000, 2000);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(probe(daemon).answered);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    const std::string log = daemon.dataFile(USAGE_LOG_NAME);
    const std::string backup = daemon.root().host("/elsewhere/backup");
    std::filesystem::create_directories(daemon.root().host("/elsewhere"));
    ASSERT_EQ(link(log.c_str(), backup.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(unlink(daemon.dataFile(SUMMARY_CACHE_NAME).c_str()), 0) << "the rebuild reads the log";
    const ino_t inode = statusOf(log).st_ino;

    daemon.setTime(START_TIME + 60);
    daemon.setCounters(wifi, 1500, 2100);
    ASSERT_TRUE(daemon.start());
    const Probe kept = probe(daemon);
    ASSERT_TRUE(kept.answered);
    EXPECT_EQ(kept.summary.allTime.wifiIn, 1500u) << "the totals started again";
    EXPECT_EQ(statusOf(log).st_ino, inode) << "the log was set aside";
    EXPECT_FALSE(daemon.root().exists(daemon.dataFile(DAMAGED_LOG_NAME)));

    const std::string moved = log + ".old";
    ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0);
    const std::vector<uint8_t> movedBytes = daemon.root().readFile(moved);
    daemon.setTime(START_TIME + 120);
    daemon.setCounters(wifi, 1700, 2100);
    ASSERT_TRUE(probe(daemon).answered);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_EQ(daemon.root().readFile(moved), movedBytes) << "the moved log was written";
    EXPECT_EQ(daemon.root().readFile(log),
              UsageLogBuilder().epoch(BOOT_TIME).compact(START_TIME + 120, wifi, 200, 0).bytes());
}

}  // namespace
