// The whole daemon in a child process, driven over its control socket and
// by signals as the front end and the system drive it.

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/control_protocol.h"
#include "support/daemon_expectations.h"
#include "support/daemon_harness.h"
#include "support/usage_log_builder.h"
#include "usagelog/usage_log.h"

namespace {

using namespace daemon_testing;
using testing_support::UsageLogBuilder;

constexpr uint32_t MIB_AND_A_HALF = 1'572'864;

// Counters of the fake interfaces when the daemon starts.
constexpr uint32_t START_COUNTERS[COUNTER_COUNT] = {1000, 2000, 300'000, 40'000, 5, 7};

// The summary after the first sample at START_TIME: every counter's whole
// reading is growth in all six blocks, and every category's pending usage
// has gone to the log at once (its last write was at time 0, long ago).
UsageSummary firstSummary() {
    UsageSummary s{};
    s.recordSize = 400;
    s.version = 16;
    s.sampleTime = START_TIME;
    s.sampleDay = 14;
    s.weekStartDay = 1;
    s.billDay = 1;
    for (int32_t& time : s.lastLogTime)
        time = START_TIME;
    s.logEpoch = BOOT_TIME;
    TrafficTotals readings{1000, 2000, 300'000, 40'000, 5, 7};
    s.lastCounters = readings;
    s.sinceBoot = s.allTime = s.today = s.thisWeek = s.billingPeriod = readings;
    return s;
}

// Names of the fields in which two summaries differ, for failure messages.
std::string differences(const UsageSummary& a, const UsageSummary& b) {
    std::string names;
    const auto check = [&names](const char* name, const void* x, const void* y, size_t size) {
        if (std::memcmp(x, y, size) != 0)
            names += std::string(" ") + name;
    };
#define KV_FIELD(field) check(#field, &a.field, &b.field, sizeof a.field)
    KV_FIELD(recordSize);
    KV_FIELD(version);
    KV_FIELD(sampleTime);
    KV_FIELD(sampleDay);
    KV_FIELD(weekStartDay);
    KV_FIELD(billDay);
    KV_FIELD(lastLogTime);
    KV_FIELD(logEpoch);
    KV_FIELD(wifiAlerted);
    KV_FIELD(gprsAlerted);
    KV_FIELD(wifiMonthlyLimit);
    KV_FIELD(gprsMonthlyLimit);
    KV_FIELD(lastCounters);
    KV_FIELD(sinceBoot);
    KV_FIELD(pending);
    KV_FIELD(allTime);
    KV_FIELD(today);
    KV_FIELD(thisWeek);
    KV_FIELD(billingPeriod);
#undef KV_FIELD
    return names.empty() ? "none" : names;
}

// Compares whole records and names the differing fields.
void expectSameSummary(const UsageSummary& actual, const UsageSummary& expected) {
    EXPECT_EQ(0, std::memcmp(&actual, &expected, sizeof(UsageSummary)))
        << "fields that differ:" << differences(actual, expected);
}

UsageSummary summaryOf(const std::vector<uint8_t>& bytes) {
    UsageSummary summary{};
    std::memcpy(&summary, bytes.data(), std::min(bytes.size(), sizeof summary));
    return summary;
}

std::vector<uint8_t> bytesOf(const void* data, size_t size) {
    const auto* first = static_cast<const uint8_t*>(data);
    return {first, first + size};
}

bool isSocketAt(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

bool existsAt(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int counter = 0; counter < COUNTER_COUNT; ++counter)
            daemon.platform().counters[counter] = START_COUNTERS[counter];
    }

    // Starts the daemon and takes the first sample through a probe.
    void startAndProbe() {
        ASSERT_TRUE(daemon.start()) << "the daemon did not bind its socket";
        first = probe(daemon);
        ASSERT_TRUE(first.answered);
        const UsageSummary expected = firstSummary();
        expectSameSummary(first.summary, expected);
        EXPECT_EQ(first.samplesAfter, 1u);
    }

    DaemonUnderTest daemon;
    Probe first;
};

TEST_F(DaemonTest, RepliesAtTheLowerCaseFourDigitPathOfTheClientNumber) {
    ASSERT_NO_FATAL_FAILURE(startAndProbe());
    struct Case {
        uint16_t number;
        const char* path;
        const char* decoy;  // where a wrongly formatted number would land
    };
    const Case cases[] = {
        {0x1a2b, "/tmp/.kvsktcl.1a2b", "/tmp/.kvsktcl.1A2B"},
        {0x0007, "/tmp/.kvsktcl.0007", "/tmp/.kvsktcl.7"},
    };
    uint32_t samples = first.samplesAfter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        BoundSocket client(daemon.root().host(c.path));
        BoundSocket decoy(daemon.root().host(c.decoy));
        ASSERT_TRUE(client.bound() && decoy.bound());
        ASSERT_TRUE(sendRequest(daemon.serverPath(), c.number, CMD_GET_SUMMARY));
        const auto reply = client.receive();
        ASSERT_TRUE(reply.has_value()) << "no reply";
        ASSERT_EQ(reply->size(), 400u);
        // Nothing changed since the first sample, so the fresh one agrees.
        const UsageSummary expected = firstSummary();
        expectSameSummary(summaryOf(*reply), expected);
        EXPECT_EQ(daemon.samples(), ++samples);
        EXPECT_FALSE(decoy.hasQueuedDatagram());
    }
}

TEST_F(DaemonTest, DatagramsThatAreNoRequestTakeNoSampleAndGetNoReply) {
    ASSERT_NO_FATAL_FAILURE(startAndProbe());
    constexpr uint16_t CLIENT = 0x3c3c;
    BoundSocket client(replyPath(daemon.root(), CLIENT));
    ASSERT_TRUE(client.bound());
    const ControlRequest summaryRequest{CLIENT, CMD_GET_SUMMARY};
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"empty datagram", {}},
        {"first three bytes of a summary request", bytesOf(&summaryRequest, 3)},
        {"command 0", {0x3c, 0x3c, 0x00, 0x00}},
        {"command 4", {0x3c, 0x3c, 0x04, 0x00}},
        {"command 0x0102 (a summary request in its low byte only)", {0x3c, 0x3c, 0x02, 0x01}},
        {"command 0xffff", {0x3c, 0x3c, 0xff, 0xff}},
    };
    uint32_t samples = first.samplesAfter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sendDatagram(daemon.serverPath(), c.bytes.data(), c.bytes.size()));
        // The daemon serves datagrams in order: once the probe is answered,
        // the datagram before it has been dealt with.
        const Probe after = probe(daemon);
        ASSERT_TRUE(after.answered);
        EXPECT_EQ(after.samplesAfter, samples + 1) << "the datagram took a sample";
        samples = after.samplesAfter;
        EXPECT_FALSE(client.hasQueuedDatagram()) << "the datagram got a reply";
    }
}

TEST_F(DaemonTest, SixByteDatagramIsServedByItsFirstFourBytes) {
    ASSERT_NO_FATAL_FAILURE(startAndProbe());
    constexpr uint16_t CLIENT = 0x0bcd;
    BoundSocket client(replyPath(daemon.root(), CLIENT));
    ASSERT_TRUE(client.bound());
    const uint8_t datagram[6] = {0xcd, 0x0b, CMD_GET_SUMMARY, 0x00, CMD_STOP, 0x00};
    ASSERT_TRUE(sendDatagram(daemon.serverPath(), datagram, sizeof datagram));
    const auto reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->size(), 400u);
    EXPECT_EQ(daemon.samples(), first.samplesAfter + 1);
    EXPECT_TRUE(daemon.running());
}

TEST_F(DaemonTest, ReloadRepliesWithFourByteResultAndTakesNoSample) {
    ASSERT_NO_FATAL_FAILURE(startAndProbe());
    constexpr uint16_t CLIENT = 0x0303;
    BoundSocket client(replyPath(daemon.root(), CLIENT));
    ASSERT_TRUE(client.bound());
    ASSERT_TRUE(sendRequest(daemon.serverPath(), CLIENT, CMD_RELOAD_SETTINGS));
    const auto reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->size(), 4u);
    int32_t result;
    std::memcpy(&result, reply->data(), sizeof result);
    EXPECT_EQ(result, 0);
    const Probe after = probe(daemon);
    ASSERT_TRUE(after.answered);
    EXPECT_EQ(after.samplesAfter, first.samplesAfter + 1) << "the reload took a sample";
}

TEST_F(DaemonTest, RequestWhoseReplyPathHasNoSocketStillDoesItsWork) {
    ASSERT_NO_FATAL_FAILURE(startAndProbe());
    ASSERT_FALSE(existsAt(replyPath(daemon.root(), 0x4242)));
    ASSERT_TRUE(sendRequest(daemon.serverPath(), 0x4242, CMD_GET_SUMMARY));
    ASSERT_TRUE(sendRequest(daemon.serverPath(), 0x4243, CMD_RELOAD_SETTINGS));
    const Probe after = probe(daemon);
    ASSERT_TRUE(after.answered);
    EXPECT_EQ(after.samplesAfter, first.samplesAfter + 2) << "the unanswerable summary request took no sample";
}

TEST_F(DaemonTest, NothingIsSentToAnythingButASocketAtTheReplyPath) {
    ASSERT_NO_FATAL_FAILURE(startAndProbe());
    BoundSocket target(daemon.root().host("/tmp/target.sock"));
    ASSERT_TRUE(target.bound());
    const std::string regularFile = daemon.root().host("/tmp/plain");
    daemon.root().writeFile(regularFile, {'k', 'e', 'e', 'p'});

    struct Case {
        const char* what;
        uint16_t number;
        std::string linkTarget;  // empty: a copy of the regular file instead of a link
    };
    const Case cases[] = {
        {"symlink to a bound socket", 0x5151, target.path()},
        {"regular file", 0x5152, ""},
        {"symlink to a regular file", 0x5153, regularFile},
    };
    uint32_t samples = first.samplesAfter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string planted = replyPath(daemon.root(), c.number);
        if (c.linkTarget.empty())
            daemon.root().writeFile(planted, {'k', 'e', 'e', 'p'});
        else
            ASSERT_EQ(symlink(c.linkTarget.c_str(), planted.c_str()), 0);

        ASSERT_TRUE(sendRequest(daemon.serverPath(), c.number, CMD_GET_SUMMARY));
        ASSERT_TRUE(sendRequest(daemon.serverPath(), c.number, CMD_RELOAD_SETTINGS));
        const Probe after = probe(daemon);
        ASSERT_TRUE(after.answered);
        EXPECT_EQ(after.samplesAfter, samples + 2) << "the summary request took no sample";
        samples = after.samplesAfter;
        EXPECT_FALSE(target.hasQueuedDatagram()) << "a reply went through the link";
        EXPECT_EQ(daemon.root().readFile(regularFile), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
        if (c.linkTarget != target.path()) {
            EXPECT_EQ(daemon.root().readFile(planted), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
        }
    }
}

TEST_F(DaemonTest, IgnoredSignalsChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(startAndProbe());
    uint32_t samples = first.samplesAfter;
    for (const int signalNumber : {SIGHUP, SIGPIPE, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) {
        SCOPED_TRACE(strsignal(signalNumber));
        ASSERT_EQ(kill(daemon.pid(), signalNumber), 0);
        const Probe after = probe(daemon);
        ASSERT_TRUE(after.answered) << "the daemon stopped answering";
        EXPECT_EQ(after.samplesAfter, samples + 1) << "the signal cut a wait short";
        samples = after.samplesAfter;
        EXPECT_TRUE(daemon.running());
    }
}

TEST_F(DaemonTest, FileLeftAtTheServerPathIsReplacedBySocket) {
    daemon.root().writeFile(daemon.serverPath(), {'o', 'l', 'd'});
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(isSocketAt(daemon.serverPath()));
    EXPECT_TRUE(probe(daemon).answered);
}

// The front end runs as a user of its own, not as the daemon's: the server
// socket lets every user send (mode 0777, whatever the umask), and such a
// user gets its reply.
TEST_F(DaemonTest, AnotherUserCanSendAndGetsAReply) {
    ASSERT_TRUE(daemon.start());
    struct stat status {};
    ASSERT_EQ(lstat(daemon.serverPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0777u);
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to send as another user";

    // The way to both sockets is open to everyone, as on the phone.
    for (const std::string folder : {"", "/Applications", "/Applications/Kestrove.app"})
        ASSERT_EQ(chmod(daemon.root().host(folder).c_str(), 0755), 0) << folder;
    ASSERT_EQ(chmod(daemon.root().host("/tmp").c_str(), 01777), 0);
    constexpr uid_t OTHER_USER = 65534;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool dropped = setgroups(0, nullptr) == 0 && setresgid(OTHER_USER, OTHER_USER, OTHER_USER) == 0 &&
                             setresuid(OTHER_USER, OTHER_USER, OTHER_USER) == 0;
        _exit(!dropped ? 2 : probe(daemon).answered ? 0 : 1);
    }
    int childStatus = 0;
    ASSERT_EQ(waitpid(child, &childStatus, 0), child);
    ASSERT_TRUE(WIFEXITED(childStatus));
    EXPECT_EQ(WEXITSTATUS(childStatus), 0) << "1: no reply; 2: the user could not be changed";
}

// The three ways to stop the daemon, all with the same orderly shutdown: a
// last sample with log interval 0 writes what is pending, then the log
// header and the cache. A stop signal cuts the wait short, and that wait's
// ordinary sample runs before the last one.
struct StopWay {
    const char* name;
    int signalNumber;  // 0: a CMD_STOP request
    uint32_t samplesAfterLastProbe;
};

void PrintTo(const StopWay& way, std::ostream* out) {
    *out << way.name;
}

class DaemonStopTest : public DaemonTest, public ::testing::WithParamInterface<StopWay> {};

TEST_P(DaemonStopTest, WritesPendingUsageHeaderAndCacheAndExitsZero) {
    ASSERT_NO_FATAL_FAILURE(startAndProbe());

    // Ten seconds later wifi has received 1.5 MiB and cellular has sent 4 KiB:
    // both stay pending, since their last write is only ten seconds old.
    daemon.setTime(START_TIME + 10);
    daemon.setCounters(wifi, 1000 + MIB_AND_A_HALF, 2000);
    daemon.setCounters(gprs, 300'000, 40'000 + 4096);
    const Probe before = probe(daemon);
    ASSERT_TRUE(before.answered);
    EXPECT_EQ(before.summary.pending.wifiIn, MIB_AND_A_HALF);
    EXPECT_EQ(before.summary.pending.gprsOut, 4096u);
    EXPECT_EQ(before.summary.allTime.wifiIn, 1000u + MIB_AND_A_HALF);
    EXPECT_EQ(before.summary.lastLogTime[wifi], START_TIME);

    constexpr uint16_t CLIENT = 0x5a5a;
    BoundSocket client(replyPath(daemon.root(), CLIENT));
    ASSERT_TRUE(client.bound());
    if (GetParam().signalNumber == 0)
        ASSERT_TRUE(sendRequest(daemon.serverPath(), CLIENT, CMD_STOP));
    else
        ASSERT_EQ(kill(daemon.pid(), GetParam().signalNumber), 0);

    // Well within the 30-second wait: a stop signal must cut it short.
    ASSERT_NO_FATAL_FAILURE(expectCleanExit(daemon));
    EXPECT_EQ(daemon.samples(), before.samplesAfter + GetParam().samplesAfterLastProbe);
    EXPECT_FALSE(client.hasQueuedDatagram()) << "CMD_STOP got a reply";
    EXPECT_FALSE(existsAt(daemon.serverPath())) << "the server socket was left behind";

    // The log: its header with four slots, the three first writes, and the
    // wifi usage written by the last sample. The cellular sent bytes are not
    // written while no received bytes are pending with them.
    const std::vector<uint8_t> expectedLog = UsageLogBuilder()
                                                 .epoch(BOOT_TIME)
                                                 .compact(START_TIME, wifi, 1000, 2000)
                                                 .compact(START_TIME, gprs, 300'000, 40'000)
                                                 .compact(START_TIME, hotspot, 5, 7)
                                                 .compact(START_TIME + 10, wifi, MIB_AND_A_HALF, 0)
                                                 .bytes();
    EXPECT_EQ(daemon.root().readFile(daemon.dataFile("00001.dat")), expectedLog);

    const std::vector<uint8_t> cache = daemon.root().readFile(daemon.dataFile("cache"));
    ASSERT_EQ(cache.size(), CACHE_FILE_SIZE);
    UsageSummary expected = before.summary;
    expected.pending.wifiIn = 0;
    expected.lastLogTime[wifi] = START_TIME + 10;
    expectSameSummary(summaryOf(cache), expected);
}

TEST_F(DaemonTest, StopSignalGetsThroughWhenInheritedBlocked) {
    daemon.inheritBlockedStopSignals();
    ASSERT_NO_FATAL_FAILURE(startAndProbe());
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    ASSERT_NO_FATAL_FAILURE(expectCleanExit(daemon));
    EXPECT_EQ(daemon.root().readFile(daemon.dataFile("cache")).size(), CACHE_FILE_SIZE);
}

INSTANTIATE_TEST_SUITE_P(AllWays, DaemonStopTest,
                         ::testing::Values(StopWay{"StopRequest", 0, 1}, StopWay{"Sigterm", SIGTERM, 2},
                                           StopWay{"Sigquit", SIGQUIT, 2}),
                         [](const ::testing::TestParamInfo<StopWay>& way) { return way.param.name; });

TEST_F(DaemonTest, SummarySentEqualsCacheWrittenFromTheSameRecord) {
    ASSERT_NO_FATAL_FAILURE(startAndProbe());
    // Nothing is pending and nothing grows, so the last sample leaves the
    // record exactly as the reply showed it.
    ASSERT_TRUE(sendRequest(daemon.serverPath(), 0, CMD_STOP));
    ASSERT_NO_FATAL_FAILURE(expectCleanExit(daemon));
    EXPECT_EQ(recordOf(daemon.root().readFile(daemon.dataFile("cache"))),
              bytesOf(&first.summary, sizeof first.summary));
}

// A link planted at the cache's name, to a file or to nowhere.
class CacheLinkTest : public DaemonTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CacheLinkTest, IsReplacedAtStopNeverWrittenThrough) {
    const bool dangling = GetParam();
    const std::string target = daemon.root().host(dangling ? "/elsewhere/missing" : "/elsewhere/target");
    if (!dangling)
        daemon.root().writeFile(target, {'k', 'e', 'e', 'p'});
    daemon.root().writeFile(daemon.dataFile("placeholder"), {});
    const std::string cache = daemon.dataFile("cache");
    ASSERT_EQ(symlink(target.c_str(), cache.c_str()), 0);

    ASSERT_NO_FATAL_FAILURE(startAndProbe());
    ASSERT_TRUE(sendRequest(daemon.serverPath(), 0, CMD_STOP));
    ASSERT_NO_FATAL_FAILURE(expectCleanExit(daemon));

    // The new cache took the link's place; what it pointed at is untouched.
    struct stat status;
    ASSERT_EQ(lstat(cache.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(recordOf(daemon.root().readFile(cache)), bytesOf(&first.summary, sizeof first.summary));
    if (dangling)
        EXPECT_FALSE(existsAt(target));
    else
        EXPECT_EQ(daemon.root().readFile(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    // The usage log beside it was kept as usual: the header and three writes.
    EXPECT_EQ(daemon.root().readFile(daemon.dataFile("00001.dat")).size(), 64u + 3 * 16);
}

INSTANTIATE_TEST_SUITE_P(Targets, CacheLinkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& target) {
                             return target.param ? "Dangling" : "ToAFile";
                         });

// A link at the log's name is set aside, never followed: the daemon starts
// a log of its own, and the target keeps its bytes.
TEST_F(DaemonTest, UsageLogLinkIsSetAsideAndNeverWrittenThrough) {
    // A link to a file holding a valid empty log header.
    const std::string target = daemon.root().host("/elsewhere/log");
    const std::vector<uint8_t> emptyLog = UsageLogBuilder().epoch(BOOT_TIME).bytes();
    daemon.root().writeFile(target, emptyLog);
    daemon.root().writeFile(daemon.dataFile("placeholder"), {});
    ASSERT_EQ(symlink(target.c_str(), daemon.dataFile("00001.dat").c_str()), 0);

    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(probe(daemon).answered);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    EXPECT_EQ(daemon.root().readFile(target), emptyLog);
    struct stat aside {};
    ASSERT_EQ(lstat(daemon.dataFile("00001.dat.bad").c_str(), &aside), 0);
    EXPECT_TRUE(S_ISLNK(aside.st_mode));
    struct stat log {};
    ASSERT_EQ(lstat(daemon.dataFile("00001.dat").c_str(), &log), 0);
    EXPECT_TRUE(S_ISREG(log.st_mode));
    EXPECT_GT(log.st_size, 64) << "the usage went to no log of the daemon's own";
}

}  // namespace
