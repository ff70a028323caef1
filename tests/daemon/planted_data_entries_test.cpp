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

bool isFifo(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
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

TEST_F(PlantedDataEntriesTest, FifoAtTheUsageLogEndsTheStartWithoutHanging) {
    std::filesystem::create_directories(daemon.root().host(DATA_FOLDER));
    const std::string log = daemon.dataFile(USAGE_LOG_NAME);
    ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);

    daemon.startWithoutWaiting();
    ASSERT_NO_FATAL_FAILURE(expectCleanExit(daemon));
    EXPECT_FALSE(daemon.root().exists(daemon.serverPath()));
    EXPECT_EQ(daemon.samples(), 0u);
    EXPECT_FALSE(daemon.root().exists(daemon.dataFile("cache")));
    EXPECT_TRUE(isFifo(log));
}

// A data file that is not the daemon's own, as a member of the folder's
// group can leave one at the name of a missing log or cache: a file of the
// member's, or a hard link to a file the member does not own.
enum class Planted { otherOwner, hardLink };

void PrintTo(Planted planted, std::ostream* out) {
    *out << (planted == Planted::otherOwner ? "OfAnotherOwner" : "HardLink");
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
        ASSERT_EQ(link(victim.c_str(), path.c_str()), 0) << std::strerror(errno);
    }

    void SetUp() override {
        if (GetParam() == Planted::otherOwner && geteuid() != 0)
            GTEST_SKIP() << "needs root to give a file to another user";
    }

    static constexpr uid_t OTHER_USER = 65534;
    const std::string victim = daemon.root().host("/elsewhere/victim");
};

INSTANTIATE_TEST_SUITE_P(Ways, PlantedDataFileTest, ::testing::Values(Planted::otherOwner, Planted::hardLink),
                         ::testing::PrintToStringParamName());

// A valid log with usage is planted before the first start: the daemon sets
// it aside as a damaged log, starts its own, and never writes the planted
// file nor counts its usage.
TEST_P(PlantedDataFileTest, LogIsSetAsideAndNeverWritten) {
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
    if (GetParam() == Planted::hardLink) {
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
    if (GetParam() == Planted::hardLink) {
        EXPECT_EQ(daemon.root().readFile(victim), planted);
    }
}

}  // namespace
