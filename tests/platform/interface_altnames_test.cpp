// Host links mapped to the watched interface names through their alternative
// names (`ip link property add dev wlp3s0 altname en0`), on real veth pairs
// in a private network namespace: the daemon's sampler, reading through the
// default interface source, counts each link's exact traffic once, in the
// category of the name it is handed on under.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accounting/sampler.h"
#include "accounting/usage_summary.h"
#include "platform/platform.h"
#include "support/netns.h"

namespace {

using testing_support::addAltname;
using testing_support::addVethPair;
using testing_support::altnamesUnsupported;
using testing_support::deleteAltname;
using testing_support::LinkBytes;
using testing_support::readLinkBytes;
using testing_support::runInPrivateNetns;
using testing_support::sendFrames;
using testing_support::skipInNamespaceChild;

// One end of a veth pair (its peer is the name with "p" appended) and the
// alternative names it is given, in this order.
struct Link {
    std::string name;
    std::vector<std::string> altnames;
};

// `frames` frames of `size` bytes sent on `link`: its sent bytes, and its
// peer's received bytes, grow by frames x size.
struct Frames {
    std::string link;
    unsigned long frames;
    uint64_t size;
};

// wifi in, wifi out, gprs in, gprs out, hotspot in, hotspot out.
using Growth = std::array<uint64_t, COUNTER_COUNT>;

struct AltnameCase {
    const char* name;
    std::vector<Link> links;
    // Alternative names taken away again after the first sample, as
    // (link, altname).
    std::vector<std::pair<std::string, std::string>> removed;
    std::vector<Frames> traffic;
    Growth growth;
    // The names the links are handed on under after the traffic, sorted
    // (loopback left out).
    std::vector<std::string> handedAs;
};

void PrintTo(const AltnameCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

Growth allTimeOf(const UsageSummary& summary) {
    Growth growth{};
    for (int counter = 0; counter < COUNTER_COUNT; ++counter)
        growth[counter] = summary.allTime.*COUNTERS[counter];
    return growth;
}

std::vector<std::string> handedNames() {
    std::vector<std::string> names;
    const auto collect = [](const platform::InterfaceEntry& entry, void* context) {
        const std::string name = entry.name == nullptr ? "(none)" : entry.name;
        if (name != "lo")
            static_cast<std::vector<std::string>*>(context)->push_back(name);
    };
    EXPECT_EQ(platform::readInterfaces(collect, &names), 0);
    std::sort(names.begin(), names.end());
    return names;
}

// Waits until the kernel shows every sender's frames as sent, so that the
// sample after it sees them all. veth counts a frame as it is sent; the
// wait is for a slow machine's sake only.
void awaitSent(const std::map<std::string, uint64_t>& sentBefore, const std::vector<Frames>& traffic) {
    std::map<std::string, uint64_t> target = sentBefore;
    for (const Frames& frames : traffic)
        target[frames.link] += frames.frames * frames.size;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const auto& [link, sent] : target) {
        LinkBytes bytes;
        while (readLinkBytes(link, bytes) && bytes.sent < sent && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(bytes.sent, sent) << "the kernel's sent bytes of " << link;
    }
}

class AlternativeNameTest : public ::testing::TestWithParam<AltnameCase> {};

TEST_P(AlternativeNameTest, SamplerCountsALinkOnceUnderTheNameItIsHandedOnUnder) {
    const AltnameCase& c = GetParam();
    runInPrivateNetns([&c] {
        const std::string unsupported = altnamesUnsupported();
        if (!unsupported.empty())
            skipInNamespaceChild(unsupported);
        for (const Link& link : c.links) {
            ASSERT_TRUE(addVethPair(link.name, link.name + "p"));
            for (const std::string& altname : link.altnames)
                ASSERT_TRUE(addAltname(link.name, altname));
        }

        UsageSummary summary{};
        initSummary(&summary, 1);
        SampleTiming timing;
        PeriodMarks marks;
        LinkTracking links;
        WaitingUsage waiting;
        ASSERT_EQ(sampleCounters(&summary, timing, marks, links, waiting), 1);
        const Growth before = allTimeOf(summary);

        for (const auto& [link, altname] : c.removed)
            ASSERT_TRUE(deleteAltname(link, altname));
        std::map<std::string, uint64_t> sentBefore;
        for (const Frames& frames : c.traffic) {
            LinkBytes bytes;
            ASSERT_TRUE(readLinkBytes(frames.link, bytes)) << frames.link;
            sentBefore[frames.link] = bytes.sent;
        }
        for (const Frames& frames : c.traffic)
            ASSERT_TRUE(sendFrames(frames.link, frames.frames, std::to_string(frames.size)));
        awaitSent(sentBefore, c.traffic);

        ASSERT_EQ(sampleCounters(&summary, timing, marks, links, waiting), 1);
        Growth growth = allTimeOf(summary);
        for (int counter = 0; counter < COUNTER_COUNT; ++counter)
            growth[counter] -= before[counter];
        EXPECT_EQ(growth, c.growth) << "wifi in/out, gprs in/out, hotspot in/out";
        EXPECT_EQ(handedNames(), c.handedAs);
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    VethLinks, AlternativeNameTest,
    ::testing::Values(
        // wl0xp sends 3 x 1000 to wl0x; wl0x sends 2 x 514.
        AltnameCase{"WatchedAltnameOfAnUnwatchedLink",
                    {{"wl0x", {"en0"}}},
                    {},
                    {{"wl0xp", 3, 1000}, {"wl0x", 2, 514}},
                    {3000, 1028, 0, 0, 0, 0},
                    {"en0", "wl0xp"}},
        // The first watched one in the link's order, not in the sampler's.
        AltnameCase{"TwoWatchedAltnamesCountOnceUnderTheFirst",
                    {{"ww0x", {"pdp_ip0", "en0"}}},
                    {},
                    {{"ww0xp", 5, 200}, {"ww0x", 1, 1514}},
                    {0, 0, 1000, 1514, 0, 0},
                    {"pdp_ip0", "ww0xp"}},
        AltnameCase{"OwnWatchedNameWinsOverAWatchedAltname",
                    {{"en0", {"pdp_ip2"}}},
                    {},
                    {{"en0p", 4, 60}, {"en0", 3, 100}},
                    {240, 300, 0, 0, 0, 0},
                    {"en0", "en0p"}},
        AltnameCase{"UnwatchedAltnamesBeforeAWatchedOneAreSkipped",
                    {{"ap0x", {"wlan-home", "pdp_ip2"}}},
                    {},
                    {{"ap0xp", 2, 700}, {"ap0x", 1, 64}},
                    {0, 0, 0, 0, 1400, 64},
                    {"ap0xp", "pdp_ip2"}},
        // Names that a watched one begins with, or that begin with one.
        AltnameCase{"OnlyUnwatchedAltnamesCountNothing",
                    {{"wl0x", {"en0x", "en", "pdp_ip", "wlp3s0"}}},
                    {},
                    {{"wl0xp", 3, 1000}, {"wl0x", 2, 514}},
                    {0, 0, 0, 0, 0, 0},
                    {"wl0x", "wl0xp"}},
        AltnameCase{"RemovedAltnamesNoLongerMap",
                    {{"wl0x", {"en0", "pdp_ip0"}}},
                    {{"wl0x", "en0"}, {"wl0x", "pdp_ip0"}},
                    {{"wl0xp", 3, 1000}, {"wl0x", 2, 514}},
                    {0, 0, 0, 0, 0, 0},
                    {"wl0x", "wl0xp"}},
        AltnameCase{"RemovingTheFirstWatchedAltnameHandsTheLinkOnUnderTheNext",
                    {{"wl0x", {"en0", "pdp_ip0"}}},
                    {{"wl0x", "en0"}},
                    {{"wl0xp", 3, 1000}, {"wl0x", 2, 514}},
                    {0, 0, 3000, 1028, 0, 0},
                    {"pdp_ip0", "wl0xp"}},
        // wifi: 1514 in, 60 out; gprs: 2 x 90 in, 3 x 15 out; hotspot: 333
        // in, 2 x 14 out.
        AltnameCase{"EachMappedLinkCountsInItsOwnCategory",
                    {{"wl0x", {"en0"}}, {"ww0x", {"pdp_ip0"}}, {"ap0x", {"pdp_ip2"}}},
                    {},
                    {{"wl0xp", 1, 1514},
                     {"wl0x", 1, 60},
                     {"ww0xp", 2, 90},
                     {"ww0x", 3, 15},
                     {"ap0xp", 1, 333},
                     {"ap0x", 2, 14}},
                    {1514, 60, 180, 45, 333, 28},
                    {"ap0xp", "en0", "pdp_ip0", "pdp_ip2", "wl0xp", "ww0xp"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });
// clang-format on

}  // namespace
