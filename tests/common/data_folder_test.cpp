/*
 * Tests for the data-folder calls and the boot-time cache. Each test builds a TestRoot, under
 * which DATA_FOLDER and root.dataFile names resolve, and lays out files, hard and symbolic links,
 * FIFOs and folders with POSIX calls. It then checks that the open, create, replace, rewrite,
 * remove, set-aside and remake calls refuse links and odd entries, leave what they refuse
 * untouched, and act in place where asked. A forked helper with a deadline turns an open that
 * blocks into a failure. The last test swaps the platform's boot-time source through FakePlatform
 * overrides.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/data_folder.h"
#include "support/test_root.h"

using testing_support::FakePlatform;
using testing_support::TestRoot;

namespace {

TEST(DataFolder, MissingFolderIsCreatedWithOpenMode) {
    TestRoot root;
    const std::string folder = root.host(DATA_FOLDER);
    ASSERT_FALSE(root.exists(folder));
    // The mask is cleared only around the call, so the folder's mode shows exactly what
    // openDataFile asks for; it is restored at once so later steps get the usual mask.
    const mode_t previous = umask(0);
    FILE* file = openDataFile("cache", "wb+");
    umask(previous);
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    struct stat status;
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    // Only the permission bits are compared; st_mode also carries the file-type bits.
    EXPECT_EQ(status.st_mode & 0777, 0777u);
    EXPECT_TRUE(root.exists(root.dataFile("cache")));
}

TEST(DataFolder, ModesReadWriteAndTruncateAsStreamModesDo) {
    TestRoot root;
    // Like fopen, a reading mode on an absent name gives null, and so does a null name or null
    // mode.
    EXPECT_EQ(openDataFile("absent", "rb"), nullptr);
    EXPECT_EQ(openDataFile(nullptr, "rb"), nullptr);
    EXPECT_EQ(openDataFile("cache", nullptr), nullptr);

    root.writeFile(root.dataFile("cache"), {1, 2, 3, 4});
    // "rb+" opens without truncating, so the one byte written at offset 0 turns {1,2,3,4} into
    // {9,2,3,4}.
    FILE* update = openDataFile("cache", "rb+");
    ASSERT_NE(update, nullptr);
    std::fputc(9, update);
    std::fclose(update);
    EXPECT_EQ(root.readFile(root.dataFile("cache")), (std::vector<uint8_t>{9, 2, 3, 4}));

    // "wb+" truncates the existing file to zero length.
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
    // A reading, an updating and a truncating mode are all refused at the link.
    for (const char* mode : {"r", "rb+", "wb+"})
        EXPECT_EQ(openDataFile("cache", mode), nullptr) << mode;
    // The target still holding {7,7} shows that the truncating mode never reached through the
    // link.
    EXPECT_EQ(root.readFile(target), (std::vector<uint8_t>{7, 7}));
}

// A file is created only where nothing stands at its name: whatever is
// there, a file or a link of anyone's, is neither opened nor changed.
TEST(DataFolder, CreationNeverTakesOverWhatStandsAtTheName) {
    TestRoot root;
    const std::string target = root.path() + "/target";
    root.writeFile(target, {7, 7});
    root.writeFile(root.dataFile("file"), {1, 2});
    ASSERT_EQ(symlink(target.c_str(), root.dataFile("link").c_str()), 0);
    // The hard link gives "hard" a link count of 2, so even a file of the process's own user is
    // not taken over.
    ASSERT_EQ(link(target.c_str(), root.dataFile("hard").c_str()), 0);
    for (const char* name : {"file", "link", "hard"}) {
        EXPECT_EQ(createDataFile(name, "wb+"), nullptr) << name;
    }
    EXPECT_EQ(root.readFile(root.dataFile("file")), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(root.readFile(target), (std::vector<uint8_t>{7, 7}));

    // Only a fresh name succeeds, and the file it makes passes isOwnDataFile.
    FILE* created = createDataFile("new", "wb+");
    ASSERT_NE(created, nullptr);
    EXPECT_TRUE(isOwnDataFile(created));
    std::fclose(created);
    EXPECT_EQ(createDataFile("absent", "rb"), nullptr) << "a reading mode creates nothing";
    EXPECT_FALSE(root.exists(root.dataFile("absent")));
}

// Only a file of the process's own user with no other name is its own.
TEST(DataFolder, OwnFileHasTheProcesssOwnerAndOneLink) {
    TestRoot root;
    root.writeFile(root.dataFile("own"), {1});
    root.writeFile(root.dataFile("linked"), {2});
    // The second name lies outside the data folder, yet it still raises the file's link count to
    // 2.
    ASSERT_EQ(link(root.dataFile("linked").c_str(), (root.path() + "/elsewhere").c_str()), 0);
    root.writeFile(root.dataFile("foreign"), {3});
    // Changing a file's owner needs root, so without root "foreign" stays the process's own and is
    // expected to count as own.
    const bool asRoot = geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(chown(root.dataFile("foreign").c_str(), 65534, 65534), 0);
    }
    struct Case {
        const char* name;
        bool own;
    };
    for (const Case& c : {Case{"own", true}, Case{"linked", false}, Case{"foreign", !asRoot}}) {
        FILE* file = openDataFile(c.name, "rb");
        ASSERT_NE(file, nullptr) << c.name;
        EXPECT_EQ(isOwnDataFile(file), c.own) << c.name;
        std::fclose(file);
    }
}

// A log may have a second name where no one but its owner may write it:
// the kernel's protected hard links then let no one else have made it.
TEST(DataFolder, OwnLogFileMayHaveABackupLinkWhereOnlyItsOwnerWritesIt) {
    TestRoot root;
    std::filesystem::create_directories(root.path() + "/elsewhere");
    struct Case {
        const char* name;
        mode_t mode;
        bool linked;
        bool foreign;
        bool own;
    };
    const bool asRoot = geteuid() == 0;
    // A second link is accepted only where group and others cannot write. backedUp (0644) is own,
    // but backedUpGroupWritable (0664 plus a link) is not. aloneGroupWritable (0664, one link) is
    // own, because the write bits matter only when there is a second name.
    const Case cases[] = {
        {"alone", 0644, false, false, true},
        {"backedUp", 0644, true, false, true},
        {"backedUpGroupWritable", 0664, true, false, false},
        {"aloneGroupWritable", 0664, false, false, true},
        {"foreign", 0644, false, true, !asRoot},
        {"foreignBackedUp", 0644, true, true, !asRoot},
    };
    for (const Case& c : cases) {
        const std::string path = root.dataFile(c.name);
        root.writeFile(path, {1});
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.linked) {
            ASSERT_EQ(link(path.c_str(), (root.path() + "/elsewhere/" + c.name).c_str()), 0);
        }
        if (c.foreign && asRoot) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
        FILE* file = openDataFile(c.name, "rb");
        ASSERT_NE(file, nullptr) << c.name;
        EXPECT_EQ(isOwnLogFile(file), c.own) << c.name;
        std::fclose(file);
    }
}

// The name leads to the open file only while that very file stands at it in
// the folder that stands at the folder's name.
TEST(DataFolder, NameLeadsToTheOpenFileUntilTheFileOrItsFolderIsMoved) {
    TestRoot root;
    const std::string folder = root.host(DATA_FOLDER);
    const std::string log = root.dataFile("log");
    root.writeFile(log, {1});
    FILE* file = openDataFile("log", "rb");
    ASSERT_NE(file, nullptr);
    // The descriptor stays open through every move below; each check compares what stands at the
    // name now with this one open file.
    const int fd = fileno(file);
    EXPECT_TRUE(dataNameLeadsTo("log", fd));

    ASSERT_EQ(rename(log.c_str(), (log + ".old").c_str()), 0);
    EXPECT_FALSE(dataNameLeadsTo("log", fd)) << "renamed";
    // The new file at the old name is a different file, so the name no longer leads to the open
    // one.
    root.writeFile(log, {1});
    EXPECT_FALSE(dataNameLeadsTo("log", fd)) << "another file at the name";
    ASSERT_EQ(rename((log + ".old").c_str(), log.c_str()), 0);
    EXPECT_TRUE(dataNameLeadsTo("log", fd)) << "renamed back";

    ASSERT_EQ(rename(folder.c_str(), (folder + ".old").c_str()), 0);
    EXPECT_FALSE(dataNameLeadsTo("log", fd)) << "folder moved";
    // A symbolic link at the folder's name, even one to the moved folder, is not followed, so the
    // name still does not lead to the file.
    ASSERT_EQ(symlink((folder + ".old").c_str(), folder.c_str()), 0);
    EXPECT_FALSE(dataNameLeadsTo("log", fd)) << "folder moved, a link at its name";
    ASSERT_EQ(unlink(folder.c_str()), 0);
    ASSERT_EQ(rename((folder + ".old").c_str(), folder.c_str()), 0);
    EXPECT_TRUE(dataNameLeadsTo("log", fd)) << "folder back";

    ASSERT_EQ(link(log.c_str(), (root.path() + "/elsewhere").c_str()), 0);
    // An extra link elsewhere does not matter while the data name itself still stands at the file.
    EXPECT_TRUE(dataNameLeadsTo("log", fd)) << "a second link";
    ASSERT_EQ(unlink(log.c_str()), 0);
    EXPECT_FALSE(dataNameLeadsTo("log", fd)) << "linked elsewhere, then removed";
    ASSERT_EQ(unlink((root.path() + "/elsewhere").c_str()), 0);
    EXPECT_FALSE(dataNameLeadsTo("log", fd)) << "removed";
    std::fclose(file);
}

// What stands at a name, never followed through a link.
TEST(DataFolder, EntryAtANameIsToldByItsOwnType) {
    TestRoot root;
    root.writeFile(root.dataFile("file"), {1});
    // The link's target is the regular file "file", yet the entry counts as other, so the type is
    // read without following the link.
    ASSERT_EQ(symlink("file", root.dataFile("link").c_str()), 0);
    ASSERT_EQ(mkfifo(root.dataFile("fifo").c_str(), 0666), 0);
    ASSERT_EQ(mkdir(root.dataFile("folder").c_str(), 0755), 0);
    EXPECT_EQ(dataEntryAt("file"), DataEntry::regularFile);
    EXPECT_EQ(dataEntryAt("absent"), DataEntry::none);
    for (const char* other : {"link", "fifo", "folder"})
        EXPECT_EQ(dataEntryAt(other), DataEntry::other) << other;
}

// Runs `body` in a forked child and gives its exit status, or none when it
// has not ended within a generous deadline (it is then killed): an open that
// blocks fails the test instead of hanging it.
std::optional<int> exitStatusWithin(const std::function<bool()>& body) {
    // Buffered output is flushed first, so the parent and child do not both write it out after the
    // fork.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0)
        _exit(body() ? 0 : 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    // Polls every 5 ms without blocking, so the parent can enforce the 20-second deadline itself.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            // Reaps the killed child so it does not linger as a zombie.
            waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by a signal also gives no status, just as a timeout does.
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overload makes a missing folder yield an empty list instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    // Sorted so that lists can be compared whatever order the directory yields.
    std::sort(names.begin(), names.end());
    return names;
}

// A link planted at the data folder's own name, to a folder that holds a log
// and a cache or to a name where nothing is: no operation reaches through it.
TEST(DataFolder, LinkAtTheFolderCountsAsAFolderThatCannotBeOpened) {
    for (const bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists ? "link to a folder" : "dangling link");
        TestRoot root;
        const std::string target = root.path() + "/elsewhere";
        if (targetExists) {
            root.writeFile(target + "/cache", {1, 2});
            root.writeFile(target + "/00001.dat", {3, 4});
        }
        // The link stands at the data folder's own name, so every call below has to refuse it
        // rather than reach the target.
        ASSERT_EQ(symlink(target.c_str(), root.host(DATA_FOLDER).c_str()), 0);

        // Both variants of opening the folder refuse the link.
        EXPECT_EQ(openDataFolder(false), -1);
        EXPECT_EQ(openDataFolder(true), -1);
        for (const char* mode : {"rb", "rb+", "wb+", "ab"})
            EXPECT_EQ(openDataFile("cache", mode), nullptr) << mode;
        const uint8_t image[2] = {9, 9};
        EXPECT_EQ(replaceDataFile("cache", image, sizeof image), -1);
        EXPECT_EQ(removeDataFile("cache"), -1);
        EXPECT_EQ(setAsideDataFile("00001.dat", "00001.bad"), -1);

        if (targetExists) {
            // Names and contents of the target are checked, so any write, removal or rename made
            // through the link would show.
            EXPECT_EQ(namesIn(target), (std::vector<std::string>{"00001.dat", "cache"}));
            EXPECT_EQ(root.readFile(target + "/cache"), (std::vector<uint8_t>{1, 2}));
            EXPECT_EQ(root.readFile(target + "/00001.dat"), (std::vector<uint8_t>{3, 4}));
        } else {
            EXPECT_FALSE(root.exists(target));
        }
    }
}

// A FIFO with no writer blocks a plain open for reading, and one with no
// reader blocks an open for writing.
TEST(DataFolder, FifoOrFolderAtTheNameIsRefusedWithoutBlocking) {
    TestRoot root;
    std::filesystem::create_directories(root.host(DATA_FOLDER));
    ASSERT_EQ(mkfifo(root.dataFile("cache").c_str(), 0666), 0);
    // A folder standing at a data file's name is refused along with the FIFO.
    std::filesystem::create_directories(root.dataFile("00001.dat"));

    // Runs in a child, because plain "r" or "w" on a FIFO with no peer would block forever; a
    // blocking open is then killed instead of hanging the test.
    const std::optional<int> status = exitStatusWithin([] {
        bool allRefused = true;
        for (const char* name : {"cache", "00001.dat"}) {
            for (const char* mode : {"r", "rb", "rb+", "w", "wb+", "a", "ab+"})
                allRefused = allRefused && openDataFile(name, mode) == nullptr;
        }
        return allRefused;
    });
    ASSERT_TRUE(status.has_value()) << "an open blocked";
    EXPECT_EQ(*status, 0) << "an open was not refused";

    struct stat fifo;
    // lstat shows the FIFO still stands, so no mode replaced it with a file.
    ASSERT_EQ(lstat(root.dataFile("cache").c_str(), &fifo), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
}

// Reaching the folder through its descriptor still replaces, removes and
// sets aside files as the path-based calls did.
TEST(DataFolder, ReplaceRemoveAndSetAsideActInTheFolder) {
    TestRoot root;
    const uint8_t image[3] = {5, 6, 7};
    // A save never makes a removed folder again for its file alone.
    EXPECT_EQ(replaceDataFile("cache", image, sizeof image), -1);
    EXPECT_FALSE(root.exists(root.host(DATA_FOLDER)));
    ASSERT_EQ(mkdir(root.host(DATA_FOLDER).c_str(), 0700), 0);
    // Once a folder exists, the replace succeeds and the file holds exactly the image.
    ASSERT_EQ(replaceDataFile("cache", image, sizeof image), 0);
    EXPECT_EQ(root.readFile(root.dataFile("cache")), (std::vector<uint8_t>{5, 6, 7}));
    EXPECT_FALSE(root.exists(root.dataFile("cache.new")));

    root.writeFile(root.dataFile("00001.dat"), {1});
    root.writeFile(root.dataFile("00001.bad"), {2});
    // An existing 00001.bad is kept; the set-aside file goes to the next free name with a numbered
    // suffix, here 00001.bad.1.
    ASSERT_EQ(setAsideDataFile("00001.dat", "00001.bad"), 0);
    EXPECT_FALSE(root.exists(root.dataFile("00001.dat")));
    EXPECT_EQ(root.readFile(root.dataFile("00001.bad")), (std::vector<uint8_t>{2}));
    EXPECT_EQ(root.readFile(root.dataFile("00001.bad.1")), (std::vector<uint8_t>{1}));

    EXPECT_EQ(removeDataFile("cache"), 0);
    EXPECT_FALSE(root.exists(root.dataFile("cache")));
    // Removing again fails, since nothing stands at the name any more.
    EXPECT_EQ(removeDataFile("cache"), -1);
}

TEST(DataFolder, RewriteInPlaceTakesOnlyAnOwnFileThatStands) {
    TestRoot root;
    const uint8_t image[4] = {1, 2, 3, 4};
    EXPECT_EQ(rewriteDataFile("cache", image, sizeof image), -1);
    ASSERT_EQ(mkdir(root.host(DATA_FOLDER).c_str(), 0700), 0);
    // Rewriting never creates: with the folder present but no file, it fails and makes nothing.
    EXPECT_EQ(rewriteDataFile("cache", image, sizeof image), -1);
    EXPECT_FALSE(root.exists(root.dataFile("cache")));

    // Longer and shorter than the new content: the file ends with it.
    for (const std::vector<uint8_t>& content : {std::vector<uint8_t>{9, 9}, std::vector<uint8_t>(600, 9)}) {
        root.writeFile(root.dataFile("cache"), content);
        // The inode before and after are compared: the same inode means the file was written
        // through in place, not replaced by a new one.
        struct stat before {};
        ASSERT_EQ(stat(root.dataFile("cache").c_str(), &before), 0);
        ASSERT_EQ(rewriteDataFile("cache", image, sizeof image), 0);
        EXPECT_EQ(root.readFile(root.dataFile("cache")), (std::vector<uint8_t>{1, 2, 3, 4}));
        struct stat after {};
        ASSERT_EQ(stat(root.dataFile("cache").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
    }

    // Another name of the same file is not the daemon's own.
    ASSERT_EQ(link(root.dataFile("cache").c_str(), root.dataFile("other").c_str()), 0);
    // The second name raises the link count to 2, so the rewrite is refused, and "other" still
    // holds the earlier four bytes.
    EXPECT_EQ(rewriteDataFile("cache", image, 2), -1);
    EXPECT_EQ(root.readFile(root.dataFile("other")), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(DataFolder, RemadeFolderTakesTheLookItHad) {
    TestRoot root;
    const std::string folder = root.host(DATA_FOLDER);
    DataFolderLook look;
    // With no folder there is nothing to record, so the look is not filled.
    EXPECT_FALSE(dataFolderLook(&look));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 03770), 0);
    // Under root the effective group is replaced, so that the remade folder's group is one that
    // root alone would not give it.
    const gid_t group = getegid() == 0 ? 4242 : getegid();
    ASSERT_EQ(chown(folder.c_str(), geteuid(), group), 0);
    ASSERT_TRUE(dataFolderLook(&look));
    EXPECT_EQ(look.mode, 03770u);
    ASSERT_EQ(rmdir(folder.c_str()), 0);

    // Even with no umask, nothing wider than the old folder.
    const mode_t previous = umask(0);
    const int made = remakeDataFolder(look);
    umask(previous);
    ASSERT_EQ(made, 0);
    struct stat status {};
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 03770u);
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(status.st_gid, group);
    // A folder that stands is left as it is.
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    // A folder that already stands counts as success and keeps its mode of 0700.
    EXPECT_EQ(remakeDataFolder(look), 0);
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST(BootTime, AskedAgainOnlyWhileUnknown) {
    FakePlatform fake;
    int asked = 0;
    int32_t answer = 0;
    platform::Overrides overrides;
    // The override counts each call, so the test can see when the cache asks again.
    overrides.bootTime = [&] {
        ++asked;
        return answer;
    };
    platform::setOverrides(overrides);
    // Clears any boot time cached by earlier tests.
    resetBootTimeCache();

    // A zero answer counts as unknown: calls 1 and 2 both ask, call 3 gets 1'700'000'000 and keeps
    // it, and call 4 returns it without asking, so asked ends at 3.
    EXPECT_EQ(bootTime(), 0);
    EXPECT_EQ(bootTime(), 0);
    answer = 1'700'000'000;
    EXPECT_EQ(bootTime(), 1'700'000'000);
    answer = 42;
    EXPECT_EQ(bootTime(), 1'700'000'000);
    EXPECT_EQ(asked, 3);
}

}  // namespace
