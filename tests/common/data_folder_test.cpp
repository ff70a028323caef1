#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/common.h"
#include "support/test_root.h"

using testing_support::FakePlatform;
using testing_support::TestRoot;

namespace {

TEST(DataFolder, MissingFolderIsCreatedWithOpenMode) {
    TestRoot root;
    const std::string folder = root.host(DATA_FOLDER);
    ASSERT_FALSE(root.exists(folder));
    const mode_t previous = umask(0);
    FILE* file = openDataFile("cache", "wb+");
    umask(previous);
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    struct stat status;
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0777u);
    EXPECT_TRUE(root.exists(root.dataFile("cache")));
}

TEST(DataFolder, ModesReadWriteAndTruncateAsStreamModesDo) {
    TestRoot root;
    EXPECT_EQ(openDataFile("absent", "rb"), nullptr);
    EXPECT_EQ(openDataFile(nullptr, "rb"), nullptr);
    EXPECT_EQ(openDataFile("cache", nullptr), nullptr);

    root.writeFile(root.dataFile("cache"), {1, 2, 3, 4});
    FILE* update = openDataFile("cache", "rb+");
    ASSERT_NE(update, nullptr);
    std::fputc(9, update);
    std::fclose(update);
    EXPECT_EQ(root.readFile(root.dataFile("cache")), (std::vector<uint8_t>{9, 2, 3, 4}));

    FILE* truncated = openDataFile("cache", "wb+");
    ASSERT_NE(truncated, nullptr);
    std::fclose(truncated);
    EXPECT_TRUE(root.readFile(root.dataFile("cache")).empty());
}

TEST(DataFolder, LinkAtAFilesNameIsNeverFollowed) {
    TestRoot root;
    const std::string target = root.path() + "/target";
    root.writeFile(target, {7, 7});
    std::filesystem::create_directories(root.host(DATA_FOLDER));
    ASSERT_EQ(symlink(target.c_str(), root.dataFile("cache").c_str()), 0);
    for (const char* mode : {"r", "rb+", "wb+"})
        EXPECT_EQ(openDataFile("cache", mode), nullptr) << mode;
    EXPECT_EQ(root.readFile(target), (std::vector<uint8_t>{7, 7}));
}

TEST(BootTime, AskedAgainOnlyWhileUnknown) {
    FakePlatform fake;
    int asked = 0;
    int32_t answer = 0;
    platform::Overrides overrides;
    overrides.bootTime = [&] {
        ++asked;
        return answer;
    };
    platform::setOverrides(overrides);
    resetBootTimeCache();

    EXPECT_EQ(bootTime(), 0);
    EXPECT_EQ(bootTime(), 0);
    answer = 1'700'000'000;
    EXPECT_EQ(bootTime(), 1'700'000'000);
    answer = 42;
    EXPECT_EQ(bootTime(), 1'700'000'000);
    EXPECT_EQ(asked, 3);
}

}  // namespace
