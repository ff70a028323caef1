// One daemon at a time: a second one started beside a running daemon ends
// at once and leaves the first one's socket, log and cache alone, also when
// everything beside the socket in the bundle folder has been removed, or the
// bundle folder was moved aside and made again. Daemons in other network
// namespaces with data folders of their own run beside each other.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/common.h"
#include "common/control_protocol.h"
#include "common/data_folder.h"
#include "support/daemon_expectations.h"
#include "support/daemon_harness.h"
#include "support/netns.h"
#include "support/usage_log_builder.h"
#include "usagelog/usage_log.h"

namespace {

using namespace daemon_testing;
using testing_support::UsageLogBuilder;

// The exit status of a process, or none when it still runs at the deadline
// (it is then killed).
std::optional<int> exitStatusOf(pid_t process) {
    const auto deadline = std::chrono::steady_clock::now() + REPLY_DEADLINE;
    int status = 0;
    while (waitpid(process, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(process, SIGKILL);
            waitpid(process, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

bool isSocket(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

class SecondInstanceTest : public ::testing::Test {
protected:

    std::vector<uint8_t> logBytes() const { return daemon.root().readFile(daemon.dataFile(USAGE_LOG_NAME)); }

    DaemonUnderTest daemon;
};

// Whether everything but the socket is removed from the bundle folder
// before the second start.
class SecondInstanceRefusal : public SecondInstanceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondInstanceRefusal, EndsAtOnceAndTheFirstGoesOnUnharmed) {
    daemon.setCounters(wifi, 1000, 2000);
    daemon.setCounters(gprs, 300, 400);
    daemon.setCounters(hotspot, 5, 7);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(probe(daemon).answered);
    if (GetParam()) {
        for (const auto& entry : std::filesystem::directory_iterator(daemon.root().host(INSTANCE_LOCK_FOLDER))) {
            if (entry.path() != daemon.serverPath())
                std::filesystem::remove(entry.path());
        }
    }
    const std::vector<uint8_t> logBefore = logBytes();
    const std::vector<uint8_t> cacheBefore = daemon.root().readFile(daemon.dataFile("cache"));
    const uint32_t samplesBefore = daemon.samples();

    const pid_t second = daemon.startAnotherInstance();
    const std::optional<int> status = exitStatusOf(second);
    ASSERT_TRUE(status.has_value()) << "the second daemon did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(daemon.output(), "") << "the second daemon wrote to its output";
    EXPECT_EQ(daemon.samples(), samplesBefore) << "the second daemon took a sample";
    EXPECT_EQ(logBytes(), logBefore);
    EXPECT_EQ(daemon.root().readFile(daemon.dataFile("cache")), cacheBefore)
        << "as the first one saved it at its start";

    // The first one still owns its socket and goes on logging.
    ASSERT_TRUE(daemon.running());
    EXPECT_TRUE(isSocket(daemon.serverPath()));
    daemon.setTime(START_TIME + 60);
    daemon.setCounters(wifi, 1500, 2100);
    const Probe later = probe(daemon);
    ASSERT_TRUE(later.answered);
    EXPECT_EQ(later.summary.allTime.wifiIn, 1500u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    // The first sample logged all three categories, the one a minute later
    // only wifi's growth; nothing else ever reached the file.
    const std::vector<uint8_t> expected = UsageLogBuilder()
                                              .epoch(BOOT_TIME)
                                              .compact(START_TIME, wifi, 1000, 2000)
                                              .compact(START_TIME, gprs, 300, 400)
                                              .compact(START_TIME, hotspot, 5, 7)
                                              .compact(START_TIME + 60, wifi, 500, 100)
                                              .bytes();
    EXPECT_EQ(logBytes(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondInstanceRefusal, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& tested) {
                             return tested.param ? std::string("BundleFilesRemoved") : std::string("AsLeft");
                         });

// The data folder and its files are open to the front end's user, who can
// lock them too: such locks must not stand in for a running daemon.
TEST_F(SecondInstanceTest, LocksOnTheDataFolderAndItsFilesDoNotKeepTheDaemonFromStarting) {
    ASSERT_TRUE(daemon.start());
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    std::vector<int> held;
    for (const std::string& path :
         {daemon.root().host(DATA_FOLDER), daemon.dataFile(USAGE_LOG_NAME), daemon.dataFile("cache")}) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << path;
        held.push_back(fd);
    }
    const bool started = daemon.start();
    for (const int fd : held)
        close(fd);
    ASSERT_TRUE(started);
    EXPECT_TRUE(probe(daemon).answered);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

// A reinstall that moves the running bundle aside and makes a fresh one at
// its name: the old folder's lock is no longer at the name, but the second
// daemon would count the same links into the same log.
TEST_F(SecondInstanceTest, BundleFolderMovedAsideAndMadeAgainStillRefusesASecondDaemon) {
    daemon.setCounters(wifi, 1000, 2000);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(probe(daemon).answered);
    const std::string bundle = daemon.root().host(INSTANCE_LOCK_FOLDER);
    const std::string movedBundle = bundle + ".old";
    ASSERT_EQ(rename(bundle.c_str(), movedBundle.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(mkdir(bundle.c_str(), 0755), 0) << std::strerror(errno);
    const std::vector<uint8_t> logBefore = logBytes();
    const uint32_t samplesBefore = daemon.samples();

    daemon.setCounters(wifi, 1700, 2000);
    const pid_t second = daemon.startAnotherInstance();
    const std::optional<int> status = exitStatusOf(second);
    ASSERT_TRUE(status.has_value()) << "the second daemon did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(daemon.output(), "") << "the second daemon wrote to its output";
    EXPECT_EQ(daemon.samples(), samplesBefore) << "the second daemon took a sample";
    EXPECT_EQ(logBytes(), logBefore);
    EXPECT_FALSE(isSocket(daemon.serverPath())) << "the second daemon bound a socket";

    // The bundle back in its place, the first one goes on alone.
    ASSERT_EQ(rmdir(bundle.c_str()), 0);
    ASSERT_EQ(rename(movedBundle.c_str(), bundle.c_str()), 0);
    ASSERT_TRUE(daemon.running());
    daemon.setTime(START_TIME + 60);
    const Probe later = probe(daemon);
    ASSERT_TRUE(later.answered);
    EXPECT_EQ(later.summary.allTime.wifiIn, 1700u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

// Any user may take a name in the abstract socket namespace. One that a
// process of another user took ahead of the daemon, at the name a daemon
// with this data folder takes, in whatever socket type and whether it
// listens or not, keeps no daemon from starting and counting.
TEST_F(SecondInstanceTest, InstanceNameTakenByAnotherUserKeepsNoDaemonFromCounting) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hold the name as another user";
    const std::string name = "kestroved " + daemon.root().host(DATA_FOLDER);
    ASSERT_LT(name.size(), sizeof(sockaddr_un{}.sun_path) - 1) << "the test root's path is too long for the name";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t squatter = fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        bool held = setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
        for (const int type : {SOCK_DGRAM, SOCK_SEQPACKET, SOCK_STREAM}) {
            const int fd = socket(AF_UNIX, type, 0);
            held = held && fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        }
        const char answer = held ? 'y' : 'n';
        static_cast<void>(write(ready[1], &answer, 1));
        pause();
        _exit(0);
    }
    close(ready[1]);
    char answer = 0;
    const bool held = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
    if (held) {
        daemon.setCounters(wifi, 1000, 2000);
        EXPECT_TRUE(daemon.start()) << "a name held by another user kept the daemon from starting";
        const Probe answerOfDaemon = probe(daemon);
        EXPECT_TRUE(answerOfDaemon.answered);
        EXPECT_EQ(answerOfDaemon.summary.allTime.wifiIn, 1000u);
        if (daemon.running()) {
            EXPECT_NO_FATAL_FAILURE(stopCleanly(daemon));
        }
    }
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
    ASSERT_TRUE(held) << "the other user could not take the name";
}

// Two network namespaces, each with its own links and its own data folder:
// nothing the two daemons share, and both run.
TEST(SecondInstanceNamespaces, DaemonsInOtherNetworkNamespacesWithTheirOwnDataFoldersBothRun) {
    testing_support::runInPrivateNetns([] {
        DaemonUnderTest first;
        first.setCounters(wifi, 1000, 2000);
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(testing_support::enterNewNetns());
        DaemonUnderTest second;
        second.setCounters(wifi, 300, 400);
        ASSERT_TRUE(second.start()) << "the daemon in the other namespace did not start";
        const Probe firstAnswer = probe(first);
        const Probe secondAnswer = probe(second);
        ASSERT_TRUE(firstAnswer.answered);
        ASSERT_TRUE(secondAnswer.answered);
        EXPECT_EQ(firstAnswer.summary.allTime.wifiIn, 1000u);
        EXPECT_EQ(secondAnswer.summary.allTime.wifiIn, 300u);
        ASSERT_NO_FATAL_FAILURE(stopCleanly(second));
        ASSERT_NO_FATAL_FAILURE(stopCleanly(first));
    });
}

}  // namespace
