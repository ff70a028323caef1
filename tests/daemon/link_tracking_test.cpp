// The running daemon against real links in a private network namespace:
// links deleted and made again (also with their old index), moved to
// another namespace and back, an alternative name moved between links, a
// burst of more than 1 GiB between two samples, restarts in between, and a
// start in a fresh namespace.
// Frames of exact sizes from framegen; the samples are the test's requests.

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/data_folder.h"
#include "support/daemon_expectations.h"
#include "support/daemon_harness.h"
#include "support/netns.h"
#include "usagelog/summary_cache.h"

namespace {

using namespace daemon_testing;
using testing_support::addAltname;
using testing_support::addVethPair;
using testing_support::altnamesUnsupported;
using testing_support::deleteAltname;
using testing_support::enterNewNetns;
using testing_support::LinkBytes;
using testing_support::readLinkBytes;
using testing_support::runInPrivateNetns;
using testing_support::runProgram;
using testing_support::sendFrames;
using testing_support::skipInNamespaceChild;

enum class Action {
    make,     // the veth pair `link`/`link`p (MTU `size` when not 0)
    remove,   // `ip link del` of `link` (and so its peer)
    send,     // `frames` frames of `size` bytes, received by `link`
    name,     // `link` takes the alternative name en0...
    unname,   // ...or gives it up
    sample,   // a request: en0's allTime received is `total` then
    restart,  // the daemon stops and starts again (same boot)
    stop,
    start,
    away,            // `link` moves to another network namespace...
    back,            // ...and back, keeping its index, and is brought up
    remake,          // `link` is deleted and made again with the index it had
    freshNamespace,  // (the daemon stopped) the test moves to a new namespace
};

struct Step {
    Action action;
    std::string link;
    uint64_t total = 0;  // for sample
    unsigned long frames = 0;
    unsigned size = 0;
};

Step make(const std::string& link, unsigned mtu = 0) {
    return {Action::make, link, 0, 0, mtu};
}
Step remove(const std::string& link) {
    return {Action::remove, link, 0};
}
Step send(const std::string& link, unsigned long frames, unsigned size = 1500) {
    return {Action::send, link, 0, frames, size};
}
Step name(const std::string& link) {
    return {Action::name, link, 0};
}
Step unname(const std::string& link) {
    return {Action::unname, link, 0};
}
Step sample(uint64_t total) {
    return {Action::sample, "", total};
}
Step restart() {
    return {Action::restart, ""};
}
Step stop() {
    return {Action::stop, ""};
}
Step start() {
    return {Action::start, ""};
}
Step away(const std::string& link) {
    return {Action::away, link};
}
Step back(const std::string& link) {
    return {Action::back, link};
}
Step remake(const std::string& link) {
    return {Action::remake, link};
}
Step freshNamespace() {
    return {Action::freshNamespace, ""};
}

struct LinkCase {
    const char* name;
    std::vector<Step> steps;
    bool altnames = false;  // needs alternative names
};

void PrintTo(const LinkCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

// Waits until `link` has received `bytes` more than `before`: the frames may
// still be on their way when framegen ends.
void awaitReceived(const std::string& link, uint64_t before, uint64_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + REPLY_DEADLINE;
    LinkBytes now;
    while (readLinkBytes(link, now) && now.received < before + bytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(now.received, before + bytes) << link << " did not receive what was sent";
}

std::string ipPath() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0)
            return path;
    }
    return "ip";
}

// A child waiting in a network namespace of its own, where a link is moved
// away and from where it is moved back, as a container borrows a link.
class AwayNamespace {
public:
    AwayNamespace() = default;
    AwayNamespace(const AwayNamespace&) = delete;
    AwayNamespace& operator=(const AwayNamespace&) = delete;
    ~AwayNamespace() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool moveAway(const std::string& link) {
        if (pid_ <= 0 && !begin())
            return false;
        return runProgram({"ip", "link", "set", link, "netns", std::to_string(pid_)});
    }

    bool moveBack(const std::string& link) {
        return runProgram({"/usr/bin/nsenter", "-t", std::to_string(pid_), "-n", ipPath(), "link", "set", link, "netns",
                           std::to_string(getpid())}) &&
               runProgram({"ip", "link", "set", link, "up"});
    }

private:
    bool begin() {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            const char status = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            const ssize_t ignored = write(ready[1], &status, 1);
            (void)ignored;
            for (;;)
                pause();
        }
        close(ready[1]);
        char status = 0;
        const bool made = pid_ > 0 && read(ready[0], &status, 1) == 1 && status == 1;
        close(ready[0]);
        EXPECT_TRUE(made) << "no namespace to move a link to";
        return made;
    }

    pid_t pid_ = -1;
};

// Deletes `link` (and its peer) and makes the pair again with the index
// `link` had.
bool remakeWithItsIndex(const std::string& link) {
    const unsigned index = if_nametoindex(link.c_str());
    return index != 0 && runProgram({"ip", "link", "del", link}) &&
           runProgram({"ip", "link", "add", link, "index", std::to_string(index), "type", "veth", "peer", "name",
                       link + "p"}) &&
           runProgram({"ip", "link", "set", link, "up"}) && runProgram({"ip", "link", "set", link + "p", "up"});
}

void run(DaemonUnderTest& daemon, AwayNamespace& elsewhere, const Step& step) {
    switch (step.action) {
    case Action::make:
        ASSERT_TRUE(addVethPair(step.link, step.link + "p", static_cast<int>(step.size)));
        break;
    case Action::remove:
        ASSERT_TRUE(runProgram({"ip", "link", "del", step.link}));
        break;
    case Action::send: {
        LinkBytes before;
        ASSERT_TRUE(readLinkBytes(step.link, before));
        ASSERT_TRUE(sendFrames(step.link + "p", step.frames, std::to_string(step.size)));
        awaitReceived(step.link, before.received, uint64_t{step.frames} * step.size);
        break;
    }
    case Action::name:
        ASSERT_TRUE(addAltname(step.link, "en0"));
        break;
    case Action::unname:
        ASSERT_TRUE(deleteAltname(step.link, "en0"));
        break;
    case Action::sample: {
        const Probe seen = probe(daemon);
        ASSERT_TRUE(seen.answered);
        EXPECT_EQ(seen.summary.allTime.wifiIn, step.total);
        break;
    }
    case Action::restart:
        ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
        ASSERT_TRUE(daemon.start());
        break;
    case Action::stop:
        ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
        break;
    case Action::start:
        ASSERT_TRUE(daemon.start());
        break;
    case Action::away:
        ASSERT_TRUE(elsewhere.moveAway(step.link));
        break;
    case Action::back:
        ASSERT_TRUE(elsewhere.moveBack(step.link));
        break;
    case Action::remake:
        ASSERT_TRUE(remakeWithItsIndex(step.link));
        break;
    case Action::freshNamespace:
        ASSERT_TRUE(enterNewNetns());
        break;
    }
}

class LinkTrackingTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTrackingTest, EnZeroCountsWhatItsLinksCarryBehindIt) {
    const LinkCase& c = GetParam();
    runInPrivateNetns([&c] {
        if (c.altnames) {
            const std::string unsupported = altnamesUnsupported();
            if (!unsupported.empty())
                skipInNamespaceChild(unsupported);
        }
        DaemonUnderTest daemon;
        daemon.useRealInterfaces();
        AwayNamespace elsewhere;
        ASSERT_TRUE(daemon.start());
        for (size_t step = 0; step < c.steps.size(); ++step) {
            SCOPED_TRACE(::testing::Message() << "step " << step + 1);
            ASSERT_NO_FATAL_FAILURE(run(daemon, elsewhere, c.steps[step]));
        }
        ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
    });
}

// 20 000 frames of 65 549 bytes: 1 310 980 000 bytes, more than 2^30.
constexpr unsigned long BURST_FRAMES = 20'000;
constexpr unsigned BURST_FRAME = 65'549;  // at MTU 65535, header included
constexpr uint64_t BURST = uint64_t{BURST_FRAMES} * BURST_FRAME;
static_assert(BURST > uint64_t{1} << 30);

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    RealLinks, LinkTrackingTest,
    ::testing::Values(
        LinkCase{"LinkMadeAgainAfterASampleWithoutIt",
                 {make("en0"), send("en0", 10), sample(15'000), remove("en0"), sample(15'000),
                  make("en0"), send("en0", 5), sample(22'500), send("en0", 20), sample(52'500)}},
        LinkCase{"LinkMadeAgainWithNoSampleBetween",
                 {make("en0"), send("en0", 10), sample(15'000), remove("en0"), make("en0"), send("en0", 40),
                  sample(75'000)}},
        // wlb receives 12 000 bytes under no watched name before en0 comes to
        // it (counted once, as a link new to the name); wla receives 1500
        // while en0 is on wlb, seen there by a sample, which no name counts.
        LinkCase{"AltnameMovedToAnotherLinkAndBack",
                 {make("wla"), make("wlb"), name("wla"), send("wla", 20), sample(30'000), send("wlb", 8),
                  sample(30'000), unname("wla"), name("wlb"), sample(42'000), send("wlb", 30), sample(87'000),
                  send("wla", 1), sample(87'000), unname("wlb"), name("wla"), sample(87'000), send("wla", 2),
                  sample(90'000)},
                 true},
        LinkCase{"BurstOfMoreThanOneGibibyteBetweenTwoSamples",
                 {make("en0", 65535), sample(0), send("en0", BURST_FRAMES, BURST_FRAME), sample(BURST)}},
        // The link behind en0 is saved with the cache: a restart in the same
        // boot neither loses a burst nor counts a link made again twice.
        LinkCase{"RestartsInTheSameBoot",
                 {make("en0", 65535), send("en0", 10), sample(15'000), restart(),
                  send("en0", BURST_FRAMES, BURST_FRAME), sample(15'000 + BURST), stop(), remove("en0"),
                  make("en0"), send("en0", 5), start(), sample(22'500 + BURST), restart(), send("en0", 2),
                  sample(25'500 + BURST)}},
        // A link moved to another namespace and back, with a sample while it
        // is away: the same link, counted once.
        LinkCase{"MovedToAnotherNamespaceAndBack",
                 {make("en0"), send("en0", 10), sample(15'000), away("en0"), sample(15'000), back("en0"),
                  sample(15'000), send("en0", 4), sample(21'000), away("en0"), restart(), back("en0"),
                  send("en0", 2), sample(24'000)}},
        // wla carries 30 000 bytes as en0; en0 passes to wlb; the daemon
        // restarts; wla takes en0 again: it is still known.
        LinkCase{"LinkBehindNoNameKeptAcrossARestart",
                 {make("wla"), make("wlb"), name("wla"), send("wla", 20), sample(30'000), unname("wla"),
                  name("wlb"), sample(30'000), restart(), unname("wlb"), name("wla"), sample(30'000),
                  send("wla", 2), sample(33'000)},
                 true},
        // en0 made again with its old index, carrying more than the old
        // one did: measured from its own counters, running and stopped.
        LinkCase{"MadeAgainWithItsOldIndexBetweenTwoSamples",
                 {make("en0"), send("en0", 10), sample(15'000), remake("en0"), send("en0", 20), sample(45'000)}},
        LinkCase{"MadeAgainWithItsOldIndexWhileStopped",
                 {make("en0"), send("en0", 10), sample(15'000), stop(), remake("en0"), send("en0", 20), start(),
                  sample(45'000)}},
        // A fresh namespace numbers its links as the first did: its en0
        // has the old one's index but is another link.
        LinkCase{"StartedAgainInAFreshNamespace",
                 {make("en0"), send("en0", 10), sample(15'000), stop(), freshNamespace(), make("en0"),
                  send("en0", 20), start(), sample(45'000)}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });
// clang-format on

// What a start makes of the link saved with the cache: en0's link 7 has
// received 1000 bytes at the stop; at the next start the link behind en0
// has `index` and has received `received`.
enum class Saved {
    asItStands,    // the cache with the link
    withoutLinks,  // the state in its first form, which holds no link
    notRecorded,   // the state's room for the links, left unfilled
    thenNewBoot,   // the cache as it stands, and a new boot before the start
};

struct RestartCase {
    const char* name;
    Saved saved;
    int32_t index;
    uint64_t received;
    uint64_t allTime;  // en0's received afterwards
};

void PrintTo(const RestartCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class LinkRestartTest : public ::testing::TestWithParam<RestartCase> {};

TEST_P(LinkRestartTest, AStartGoesOnFromTheLinkSavedInTheSameBootOnly) {
    const RestartCase& c = GetParam();
    DaemonUnderTest daemon;
    daemon.setLink(wifi, 7, 1000, 0);
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(probe(daemon).summary.allTime.wifiIn, 1000u);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));

    const std::vector<uint8_t> cache = daemon.root().readFile(daemon.dataFile(SUMMARY_CACHE_NAME));
    ASSERT_EQ(cache.size(), CACHE_FILE_SIZE);
    const std::string statePath = daemon.dataFile(DAEMON_STATE_NAME);
    SavedState state = stateIn(daemon.root().readFile(statePath));
    ASSERT_EQ(state.magic, SAVED_STATE_MAGIC);
    if (c.saved == Saved::withoutLinks) {
        daemon.root().writeFile(statePath, stateFileFor(cache, state, SAVED_STATE_FIRST_SIZE));
    } else if (c.saved == Saved::notRecorded) {
        std::memset(&state.links, 0, sizeof state.links);
        daemon.root().writeFile(statePath, stateFileFor(cache, state));
    } else if (c.saved == Saved::thenNewBoot) {
        daemon.reboot(START_TIME + 60);
        daemon.setTime(START_TIME + 120);
    }

    daemon.setLink(wifi, c.index, c.received, 0);
    ASSERT_TRUE(daemon.start());
    const Probe seen = probe(daemon);
    ASSERT_TRUE(seen.answered);
    EXPECT_EQ(seen.summary.allTime.wifiIn, c.allTime);
    ASSERT_NO_FATAL_FAILURE(stopCleanly(daemon));
}

constexpr uint64_t FAKE_BURST = 1'234'810'902;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Restarts, LinkRestartTest,
    ::testing::Values(
        RestartCase{"BurstOnTheSavedLink", Saved::asItStands, 7, 1000 + FAKE_BURST, 1000 + FAKE_BURST},
        RestartCase{"SavedLinkWhoseCountersFell", Saved::asItStands, 7, 300, 1300},
        RestartCase{"LinkMadeAgainWhileStopped", Saved::asItStands, 8, 500, 1500},
        RestartCase{"WithoutLinksTheNamesReadingCounts", Saved::withoutLinks, 7, 3000, 3000},
        RestartCase{"WithoutLinksABurstIsBeyondTheLimit", Saved::withoutLinks, 7, 1000 + FAKE_BURST, 1000},
        RestartCase{"WithoutLinksALowerReadingIsAWrap", Saved::withoutLinks, 8, 500, 1000},
        RestartCase{"LinksNotRecordedAreNotKnown", Saved::notRecorded, 7, 1000 + FAKE_BURST, 1000},
        RestartCase{"AfterANewBootTheLinkIsNew", Saved::thenNewBoot, 7, 4000, 5000},
        RestartCase{"AfterANewBootTheLimitHolds", Saved::thenNewBoot, 7, 1000 + FAKE_BURST, 1000}),
    [](const auto& testCase) { return std::string(testCase.param.name); });
// clang-format on

}  // namespace
