// Whatever the front end's user can plant in the data folder's place or at
// a data file's name: a link at the folder is never followed, and a FIFO is
// never waited on.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
