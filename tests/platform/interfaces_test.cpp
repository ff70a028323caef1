// The Linux interface-list sources against real veth pairs in a private
// network namespace, with traffic of known size from framegen; and the
// netlink dump's replies as crafted datagrams.

#include <net/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/interface_sources.h"
#include "platform/netlink_links.h"
#include "platform/platform.h"
#include "support/netns.h"

namespace {

using testing_support::addVethPair;
using testing_support::enterNewNetns;
using testing_support::runInPrivateNetns;
using testing_support::runProgram;
using testing_support::sendFrames;

using Source = int (*)(platform::InterfaceVisitor, void*);

struct SourceCase {
    const char* name;
    Source read;
};

const SourceCase SOURCES[] = {
    {"Netlink", platform::readInterfacesNetlink},
    {"Getifaddrs", platform::readInterfacesGetifaddrs},
};

void PrintTo(const SourceCase& source, std::ostream* out) {
    *out << source.name;
}

// One entry as a source handed it, copied out of the visit.
struct Seen {
    std::string name;
    bool hasAddress = false;
    bool linkLevel = false;
    bool hasStats = false;
    uint32_t received = 0;
    uint32_t sent = 0;
    int32_t index = 0;
    // The 64-bit counters, which getifaddrs does not list.
    bool hasStats64 = false;
    uint64_t received64 = 0;
    uint64_t sent64 = 0;

    auto key() const { return std::tie(name, hasAddress, linkLevel, hasStats, received, sent, index); }
    bool operator==(const Seen& other) const { return key() == other.key(); }
    bool operator<(const Seen& other) const { return key() < other.key(); }
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "{" << seen.name << (seen.hasAddress ? " address" : "") << (seen.linkLevel ? " link" : "")
               << (seen.hasStats ? " stats" : "") << " rx " << seen.received << " tx " << seen.sent << " index "
               << seen.index << "}";
}

std::vector<Seen> readAll(Source source) {
    std::vector<Seen> list;
    const auto collect = [](const platform::InterfaceEntry& entry, void* context) {
        Seen seen;
        seen.name = entry.name == nullptr ? "(none)" : entry.name;
        seen.hasAddress = entry.hasAddress;
        seen.linkLevel = entry.linkLevel;
        seen.hasStats = entry.hasStats;
        seen.received = entry.receivedBytes;
        seen.sent = entry.sentBytes;
        seen.index = entry.index;
        seen.hasStats64 = entry.hasStats64;
        seen.received64 = entry.receivedBytes64;
        seen.sent64 = entry.sentBytes64;
        static_cast<std::vector<Seen>*>(context)->push_back(seen);
    };
    EXPECT_EQ(source(collect, &list), 0) << "the interface list could not be read";
    return list;
}

bool hasLink(const std::vector<Seen>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const Seen& seen) { return seen.name == name && seen.linkLevel; });
}

struct Counters {
    uint32_t received = 0;
    uint32_t sent = 0;
    bool operator==(const Counters&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counters& counters) {
    return out << "rx " << counters.received << " tx " << counters.sent;
}

// The counters of the link-level entry `name`, if the source lists it.
std::optional<Counters> linkCounters(Source source, const std::string& name) {
    for (const Seen& seen : readAll(source)) {
        if (seen.name == name && seen.linkLevel && seen.hasStats)
            return Counters{seen.received, seen.sent};
    }
    return std::nullopt;
}

// Reads until every named link shows its expected counters or a generous
// deadline passes, and returns the last readings in the same order. The
// counters of a veth pair move as the frame is sent; the wait is for a
// slow machine's sake only.
std::vector<std::optional<Counters>> awaitCounters(Source source,
                                                   const std::vector<std::pair<std::string, Counters>>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::optional<Counters>> readings;
    for (;;) {
        readings.clear();
        bool all = true;
        for (const auto& [name, counters] : expected) {
            readings.push_back(linkCounters(source, name));
            all = all && readings.back() == counters;
        }
        if (all || std::chrono::steady_clock::now() > deadline)
            return readings;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class InterfaceSourceTest : public ::testing::TestWithParam<SourceCase> {};

// Each frame adds exactly its length to the sender's sent bytes and to the
// veth peer's received bytes. Every direction gets a different amount, so
// that a swapped direction or a neighbour's counter shows.
TEST_P(InterfaceSourceTest, CountsExactlyTheBytesOfRawFramesPerInterfaceAndDirection) {
    const Source source = GetParam().read;
    runInPrivateNetns([source] {
        for (const char* name : {"en0", "pdp_ip0", "pdp_ip2"})
            ASSERT_TRUE(addVethPair(name, std::string(name) + "p"));

        struct Link {
            const char* name;
            Counters before;
            Counters growth;
        };
        std::vector<Link> links = {
            // en0p sends 60+1514+14+333+60+1514+14 = 3509; en0 sends 3 x 1000.
            {"en0", {}, {3509, 3000}},
            {"en0p", {}, {3000, 3509}},
            // pdp_ip0p sends 5 x 100; pdp_ip0 sends 1514 + 15.
            {"pdp_ip0", {}, {500, 1529}},
            {"pdp_ip0p", {}, {1529, 500}},
            // pdp_ip2p sends one 64-byte frame; pdp_ip2 sends 4 x 14.
            {"pdp_ip2", {}, {64, 56}},
            {"pdp_ip2p", {}, {56, 64}},
        };
        for (Link& link : links) {
            const auto before = linkCounters(source, link.name);
            ASSERT_TRUE(before.has_value()) << link.name << " is not listed with counters";
            link.before = *before;
        }

        ASSERT_TRUE(sendFrames("en0p", 7, "60,1514,14,333"));
        ASSERT_TRUE(sendFrames("en0", 3, "1000"));
        ASSERT_TRUE(sendFrames("pdp_ip0p", 5, "100"));
        ASSERT_TRUE(sendFrames("pdp_ip0", 2, "1514,15"));
        ASSERT_TRUE(sendFrames("pdp_ip2p", 1, "64"));
        ASSERT_TRUE(sendFrames("pdp_ip2", 4, "14"));

        std::vector<std::pair<std::string, Counters>> expected;
        for (const Link& link : links)
            expected.emplace_back(link.name, Counters{link.before.received + link.growth.received,
                                                      link.before.sent + link.growth.sent});
        const auto readings = awaitCounters(source, expected);
        for (size_t i = 0; i < links.size(); ++i)
            EXPECT_EQ(readings[i], expected[i].second) << links[i].name << " (before: " << links[i].before << ")";
    });
}

// The counters are the kernel's 64-bit ones cut to their low 32 bits, as
// the phone's wrap at 2^32. At MTU 65535 a frame is 65549 bytes, and 65600
// of them make 4 300 014 400 bytes = 2^32 + 5 047 104.
TEST_P(InterfaceSourceTest, HandsTheLow32BitsOfACounterPast4GiB) {
    const Source source = GetParam().read;
    runInPrivateNetns([source] {
        ASSERT_TRUE(addVethPair("en0", "en0p", 65535));
        const auto before = linkCounters(source, "en0");
        ASSERT_TRUE(before.has_value());
        ASSERT_LT(before->received, 1'000'000u) << "a fresh link should have carried next to nothing";

        ASSERT_TRUE(sendFrames("en0p", 65600, "65549"));

        const Counters expected{before->received + 5'047'104u, before->sent};
        EXPECT_EQ(awaitCounters(source, {{"en0", expected}}).front(), expected) << "before: " << *before;

        // The netlink source hands on the whole 64-bit counters too, as the
        // kernel keeps them.
        testing_support::LinkBytes kernel;
        ASSERT_TRUE(testing_support::readLinkBytes("en0", kernel));
        EXPECT_GT(kernel.received, uint64_t{1} << 32);
        for (const Seen& seen : readAll(source)) {
            if (seen.name != "en0" || !seen.hasStats64)
                continue;
            EXPECT_EQ(seen.received64, kernel.received);
            EXPECT_EQ(seen.sent64, kernel.sent);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(LinuxSources, InterfaceSourceTest, ::testing::ValuesIn(SOURCES),
                         [](const ::testing::TestParamInfo<SourceCase>& param) { return param.param.name; });

// getifaddrs lists each link once with a link-level address (or none) and
// the statistics block, and each IP address as an entry of its own without
// statistics; the netlink source lists the links alone, as getifaddrs does.
TEST(InterfaceSources, NetlinkListsTheSameLinksAndCountersAsGetifaddrs) {
    runInPrivateNetns([] {
        for (const char* name : {"en0", "pdp_ip0", "pdp_ip2"})
            ASSERT_TRUE(addVethPair(name, std::string(name) + "p"));
        // lo comes up with 127.0.0.1: an address entry that must carry no counters.
        ASSERT_TRUE(runProgram({"ip", "link", "set", "lo", "up"}));
        ASSERT_TRUE(sendFrames("en0p", 3, "700"));
        ASSERT_TRUE(sendFrames("pdp_ip0", 2, "90"));

        std::vector<Seen> netlink;
        std::vector<Seen> getifaddrs;
        // Read until nothing moved between two netlink reads around the
        // getifaddrs one, so that both saw the same counters.
        for (int attempt = 0; attempt < 50; ++attempt) {
            netlink = readAll(platform::readInterfacesNetlink);
            getifaddrs = readAll(platform::readInterfacesGetifaddrs);
            std::vector<Seen> again = readAll(platform::readInterfacesNetlink);
            std::sort(netlink.begin(), netlink.end());
            std::sort(again.begin(), again.end());
            if (netlink == again)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }

        std::vector<Seen> getifaddrsLinks;
        for (const Seen& seen : getifaddrs) {
            if (seen.hasAddress && !seen.linkLevel)
                EXPECT_FALSE(seen.hasStats) << "an address entry carries counters: " << seen;
            else
                getifaddrsLinks.push_back(seen);
        }
        std::sort(getifaddrsLinks.begin(), getifaddrsLinks.end());
        EXPECT_EQ(netlink, getifaddrsLinks);

        const bool loHasAddressEntry = std::any_of(getifaddrs.begin(), getifaddrs.end(), [](const Seen& seen) {
            return seen.name == "lo" && seen.hasAddress && !seen.linkLevel;
        });
        EXPECT_TRUE(loHasAddressEntry) << "getifaddrs lists no address entry for lo";
        for (const char* name : {"lo", "en0", "en0p", "pdp_ip0", "pdp_ip0p", "pdp_ip2", "pdp_ip2p"})
            EXPECT_TRUE(hasLink(netlink, name)) << name << " is missing from the netlink source";
        const auto en0 = std::find_if(netlink.begin(), netlink.end(), [](const Seen& s) { return s.name == "en0"; });
        ASSERT_NE(en0, netlink.end());
        EXPECT_TRUE(en0->hasStats);
        EXPECT_EQ(en0->received, 2100u);  // 3 x 700
        EXPECT_EQ(en0->index, static_cast<int32_t>(if_nametoindex("en0")));
        EXPECT_TRUE(en0->hasStats64);
        EXPECT_EQ(en0->received64, 2100u);
    });
}

// The netlink socket is opened once and reused: it keeps speaking for the
// namespace it was opened in until closeNetlinkSource(); getifaddrs always
// reads the caller's current namespace.
TEST(InterfaceSources, NetlinkFollowsANamespaceChangeOnlyAfterClose) {
    runInPrivateNetns([] {
        ASSERT_TRUE(addVethPair("kva0", "kva0p"));
        ASSERT_TRUE(hasLink(readAll(platform::readInterfacesNetlink), "kva0"));

        ASSERT_TRUE(enterNewNetns());
        ASSERT_TRUE(addVethPair("kvb0", "kvb0p"));

        const std::vector<Seen> stale = readAll(platform::readInterfacesNetlink);
        EXPECT_TRUE(hasLink(stale, "kva0"));
        EXPECT_FALSE(hasLink(stale, "kvb0"));

        const std::vector<Seen> current = readAll(platform::readInterfacesGetifaddrs);
        EXPECT_TRUE(hasLink(current, "kvb0"));
        EXPECT_FALSE(hasLink(current, "kva0"));

        platform::closeNetlinkSource();
        const std::vector<Seen> reopened = readAll(platform::readInterfacesNetlink);
        EXPECT_TRUE(hasLink(reopened, "kvb0"));
        EXPECT_FALSE(hasLink(reopened, "kva0"));
    });
}

// One reply message of a dump, built as the kernel lays it out.
struct Reply {
    std::vector<uint8_t> bytes;
};

Reply message(uint16_t type, uint16_t flags, uint32_t seq, const std::vector<uint8_t>& payload) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload.size()));
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = seq;
    std::vector<uint8_t> bytes(NLMSG_ALIGN(header.nlmsg_len), 0);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, payload.data(), payload.size());
    return {bytes};
}

void addAttribute(std::vector<uint8_t>& payload, uint16_t type, const void* data, size_t size) {
    rtattr attr{};
    attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    attr.rta_type = type;
    const size_t start = payload.size();
    payload.resize(start + RTA_ALIGN(attr.rta_len), 0);
    std::memcpy(payload.data() + start, &attr, sizeof attr);
    std::memcpy(payload.data() + start + RTA_LENGTH(0), data, size);
}

constexpr uint32_t DUMP_SEQ = 77;

// An RTM_NEWLINK reply for a link with a hardware address and counters.
Reply link(const char* name, uint32_t received, uint32_t sent, uint16_t flags = NLM_F_MULTI, uint32_t seq = DUMP_SEQ) {
    std::vector<uint8_t> payload(NLMSG_ALIGN(sizeof(ifinfomsg)), 0);
    addAttribute(payload, IFLA_IFNAME, name, std::strlen(name) + 1);
    const uint8_t hardware[6] = {2, 0, 0, 0, 0, 1};
    addAttribute(payload, IFLA_ADDRESS, hardware, sizeof hardware);
    rtnl_link_stats stats{};
    stats.rx_bytes = received;
    stats.tx_bytes = sent;
    addAttribute(payload, IFLA_STATS, &stats, sizeof stats);
    return message(RTM_NEWLINK, flags, seq, payload);
}

Reply done(uint16_t flags = NLM_F_MULTI) {
    return message(NLMSG_DONE, flags, DUMP_SEQ, std::vector<uint8_t>(sizeof(int), 0));
}

Reply error() {
    std::vector<uint8_t> payload(sizeof(nlmsgerr), 0);
    const int code = -EBUSY;
    std::memcpy(payload.data(), &code, sizeof code);
    return message(NLMSG_ERROR, 0, DUMP_SEQ, payload);
}

struct DumpCase {
    const char* name;
    std::vector<std::vector<Reply>> datagrams;  // the replies of each receive
    int result;
    bool interrupted;
    std::vector<Seen> links;
};

void PrintTo(const DumpCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

Seen seenLink(const char* name, uint32_t received, uint32_t sent) {
    return Seen{name, true, true, true, received, sent};
}

class NetlinkDumpTest : public ::testing::TestWithParam<DumpCase> {};

// The datagrams go through a socket pair in place of the kernel's socket.
TEST_P(NetlinkDumpTest, GathersTheLinksAndTellsAnInterruptedDumpFromAWholeOne) {
    const DumpCase& c = GetParam();
    int pair[2];
    // Non-blocking: a read that goes past the last datagram fails at once.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    for (const std::vector<Reply>& datagram : c.datagrams) {
        std::vector<uint8_t> bytes;
        for (const Reply& reply : datagram)
            bytes.insert(bytes.end(), reply.bytes.begin(), reply.bytes.end());
        ASSERT_EQ(send(pair[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    platform::LinkDump dump;
    EXPECT_EQ(platform::readLinkDump(pair[0], DUMP_SEQ, dump), c.result);
    close(pair[0]);
    close(pair[1]);
    if (c.result != 0)
        return;
    EXPECT_EQ(dump.interrupted, c.interrupted);
    std::vector<Seen> links;
    for (const platform::DumpedLink& gathered : dump.links)
        links.push_back(Seen{gathered.hasName ? gathered.name : "(none)", gathered.entry.hasAddress,
                             gathered.entry.linkLevel, gathered.entry.hasStats, gathered.entry.receivedBytes,
                             gathered.entry.sentBytes});
    EXPECT_EQ(links, c.links);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, NetlinkDumpTest,
    ::testing::Values(
        DumpCase{"WholeDumpOverTwoReceives",
                 {{link("en0", 100, 200), link("pdp_ip0", 5, 6)}, {done()}},
                 0,
                 false,
                 {seenLink("en0", 100, 200), seenLink("pdp_ip0", 5, 6)}},
        // A link renamed during the dump shows up twice.
        DumpCase{"InterruptedLinkListedTwice",
                 {{link("en0", 100, 200)}, {link("en0", 100, 200, NLM_F_MULTI | NLM_F_DUMP_INTR), done()}},
                 0,
                 true,
                 {seenLink("en0", 100, 200), seenLink("en0", 100, 200)}},
        DumpCase{"MarkedOnTheDoneMessageOnly",
                 {{link("en0", 100, 200)}, {done(NLM_F_MULTI | NLM_F_DUMP_INTR)}},
                 0,
                 true,
                 {seenLink("en0", 100, 200)}},
        DumpCase{"MarkOnAnAbandonedDumpsReplyIsNotThisDumps",
                 {{link("en0", 9, 9, NLM_F_MULTI | NLM_F_DUMP_INTR, DUMP_SEQ - 1), link("en0", 100, 200)}, {done()}},
                 0,
                 false,
                 {seenLink("en0", 100, 200)}},
        DumpCase{"ErrorReplyFailsTheRead", {{link("en0", 100, 200)}, {error()}}, -1, false, {}},
        DumpCase{"DumpWithoutItsEndFailsTheRead", {{link("en0", 100, 200)}}, -1, false, {}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The bytes of one attribute holding `data` as it is (no NUL added), padded
// as the kernel pads it.
std::vector<uint8_t> attribute(uint16_t type, const std::string& data) {
    std::vector<uint8_t> bytes;
    addAttribute(bytes, type, data.data(), data.size());
    return bytes;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> bytes;
    for (const std::vector<uint8_t>& part : parts)
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// An alternative name as the kernel sends it, NUL included.
std::vector<uint8_t> altname(const char* name) {
    return attribute(IFLA_ALT_IFNAME, std::string(name, std::strlen(name) + 1));
}

// IFLA_PROP_LIST with the nested attributes given, marked nested as the
// kernel marks it.
std::vector<uint8_t> propList(const std::vector<std::vector<uint8_t>>& nested) {
    const std::vector<uint8_t> payload = joined(nested);
    return attribute(IFLA_PROP_LIST | NLA_F_NESTED, std::string(payload.begin(), payload.end()));
}

// An RTM_NEWLINK reply of a link with counters 10 and 20, its own name
// `name` (none when null) first and then the attributes of `tail`, the way
// the kernel puts the property list after the name.
Reply linkWith(const char* name, const std::vector<uint8_t>& tail) {
    std::vector<uint8_t> payload(NLMSG_ALIGN(sizeof(ifinfomsg)), 0);
    if (name != nullptr)
        addAttribute(payload, IFLA_IFNAME, name, std::strlen(name) + 1);
    const uint8_t hardware[6] = {2, 0, 0, 0, 0, 1};
    addAttribute(payload, IFLA_ADDRESS, hardware, sizeof hardware);
    rtnl_link_stats stats{};
    stats.rx_bytes = 10;
    stats.tx_bytes = 20;
    addAttribute(payload, IFLA_STATS, &stats, sizeof stats);
    payload.insert(payload.end(), tail.begin(), tail.end());
    return message(RTM_NEWLINK, NLM_F_MULTI, DUMP_SEQ, payload);
}

struct NameCase {
    const char* name;
    Reply reply;
    const char* handedAs;
};

void PrintTo(const NameCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

// A nested attribute header whose length runs past the list that holds it.
std::vector<uint8_t> overlongNested() {
    std::vector<uint8_t> bytes = altname("en0");
    rtattr header{};
    header.rta_len = 64;
    header.rta_type = IFLA_ALT_IFNAME;
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

// The property list's own header claiming more than the message holds.
std::vector<uint8_t> listPastTheMessage() {
    std::vector<uint8_t> bytes = propList({altname("en0")});
    rtattr header{};
    header.rta_len = 4096;
    header.rta_type = IFLA_PROP_LIST | NLA_F_NESTED;
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

class NetlinkNameTest : public ::testing::TestWithParam<NameCase> {};

// Each reply is one link with counters: it is gathered once, with its
// counters, under the name it is to be handed on under.
TEST_P(NetlinkNameTest, GathersALinkUnderItsOwnOrFirstWatchedAlternativeName) {
    const NameCase& c = GetParam();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<uint8_t> bytes = c.reply.bytes;
    const Reply end = done();
    bytes.insert(bytes.end(), end.bytes.begin(), end.bytes.end());
    ASSERT_EQ(send(pair[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    platform::LinkDump dump;
    EXPECT_EQ(platform::readLinkDump(pair[0], DUMP_SEQ, dump), 0);
    close(pair[0]);
    close(pair[1]);
    std::vector<Seen> links;
    for (const platform::DumpedLink& gathered : dump.links)
        links.push_back(Seen{gathered.hasName ? gathered.name : "(none)", gathered.entry.hasAddress,
                             gathered.entry.linkLevel, gathered.entry.hasStats, gathered.entry.receivedBytes,
                             gathered.entry.sentBytes});
    EXPECT_EQ(links, std::vector<Seen>{seenLink(c.handedAs, 10, 20)});
}

INSTANTIATE_TEST_SUITE_P(
    AlternativeNames, NetlinkNameTest,
    ::testing::Values(
        NameCase{"WatchedAltnameOfAnUnwatchedLink", linkWith("wlp3s0", propList({altname("en0")})), "en0"},
        NameCase{"FirstWatchedInTheListsOrder",
                 linkWith("wl0x", propList({altname("wlan-home"), altname("pdp_ip2"), altname("en0")})), "pdp_ip2"},
        NameCase{"OwnWatchedNameBeforeAWatchedAltname", linkWith("pdp_ip0", propList({altname("en0")})), "pdp_ip0"},
        NameCase{"NoWatchedAltname", linkWith("wl0x", propList({altname("en0x"), altname("en")})), "wl0x"},
        NameCase{"LinkWithoutAName", linkWith(nullptr, propList({altname("pdp_ip0")})), "pdp_ip0"},
        NameCase{"OtherNestedAttributesPassedOver",
                 linkWith("wl0x", propList({attribute(99, std::string("en0", 4)), altname("pdp_ip2")})), "pdp_ip2"},
        // A name ends at its NUL, or with the attribute when it has none.
        NameCase{"AltnameWithoutItsNul", linkWith("wl0x", propList({attribute(IFLA_ALT_IFNAME, "en0")})), "en0"},
        NameCase{"AltnameEndingAtAnEarlyNul",
                 linkWith("wl0x", propList({attribute(IFLA_ALT_IFNAME, std::string("en0\0ab", 6))})), "en0"},
        // The kernel sends no name longer than ALTIFNAMSIZ (128) bytes.
        NameCase{"AltnameLongerThanTheKernelsLimit",
                 linkWith("wl0x", propList({attribute(IFLA_ALT_IFNAME, std::string("en0") + std::string(200, '\0'))})),
                 "wl0x"},
        NameCase{"NestedAttributeRunningPastItsList", linkWith("wl0x", propList({overlongNested()})), "wl0x"},
        NameCase{"PropertyListRunningPastTheMessage", linkWith("wl0x", listPastTheMessage()), "wl0x"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
