/*
 * Checks how the known links of a sampling run are saved and how they are restored. Saving fills
 * two things: a section naming the link behind each interface name, and a table of every known
 * link. Restoring is tested in the same boot, in another network namespace, with no recorded links
 * and after a new boot. Each test builds the same run with runningLinks and saves it with
 * saveLinkTracking. It may then edit or clear what was saved, and it checks restoreLinkTracking's
 * result through find, behind and readingByName.
 */
#include "accounting/link_tracking.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "accounting/usage_summary.h"

namespace {

// The namespace the saved run was measured in; a restore given any other value, as NAMESPACE + 1,
// must drop every link.
constexpr uint64_t NAMESPACE = 4026531840;

// Builds a link marked present with the given counters; a caller clears present itself where a
// link has vanished, as runningLinks does for index 12.
KnownLink knownLink(int32_t index, bool wide, uint64_t received, uint64_t sent, uint64_t hardwareKey,
                    uint32_t lastSeen) {
    KnownLink link;
    link.index = index;
    link.wide = wide;
    link.present = true;
    link.received = received;
    link.sent = sent;
    link.hardwareKey = hardwareKey;
    link.lastSeen = lastSeen;
    return link;
}

// Links of a run in NAMESPACE after 30 samples: 7 behind en0 (64-bit
// counters), none behind pdp_ip0, 9 behind pdp_ip2 (32-bit ones), 4, which
// lost its name, and 12, which vanished at sample 21 (moved away).
LinkTracking runningLinks() {
    LinkTracking links;
    links.known[0] = knownLink(4, true, 1, 2, 0x44, 30);
    links.known[1] = knownLink(9, false, 3'000'000'000, 40, 0, 30);
    links.known[2] = knownLink(7, true, uint64_t{5} << 40, 600, 0x77, 30);
    links.known[3] = knownLink(12, true, 800, 900, 0x1212, 20);
    links.known[3].present = false;
    // Only wifi and hotspot get a link; gprs stays 0, which the save writes as a recorded name
    // with no link behind it.
    links.behind[wifi] = 7;
    links.behind[hotspot] = 9;
    for (bool& byName : links.readingByName)
        byName = false;
    links.samples = 30;
    links.networkNamespace = NAMESPACE;
    return links;
}

// An empty state: every known slot and every name's link has index 0.
void expectNoLinks(const LinkTracking& links) {
    for (const KnownLink& known : links.known)
        EXPECT_EQ(known.index, 0);
    for (const int32_t index : links.behind)
        EXPECT_EQ(index, 0);
}

TEST(LinkTrackingSection, SavesTheLinkBehindEachName) {
    LinkTrackingSection section{};
    KnownLinksSection table{};
    saveLinkTracking(runningLinks(), section, table);

    EXPECT_EQ(section.behind[wifi].index, 7);
    // Link 7 is wide, so its entry carries STATE_LINK_WIDE beside STATE_LINK_RECORDED; link 9 is
    // not, so hotspot's entry below carries the recorded flag alone.
    EXPECT_EQ(section.behind[wifi].reserved, STATE_LINK_RECORDED | STATE_LINK_WIDE);
    EXPECT_EQ(section.behind[wifi].receivedBytes, uint64_t{5} << 40);
    EXPECT_EQ(section.behind[wifi].sentBytes, 600u);
    EXPECT_EQ(section.behind[gprs].index, 0) << "no link behind the name";
    // A name with no link is still marked recorded, which tells a restore that this section kept
    // links.
    EXPECT_EQ(section.behind[gprs].reserved, STATE_LINK_RECORDED);
    EXPECT_EQ(section.behind[gprs].receivedBytes, 0u);
    EXPECT_EQ(section.behind[hotspot].index, 9);
    EXPECT_EQ(section.behind[hotspot].reserved, STATE_LINK_RECORDED);
    EXPECT_EQ(section.behind[hotspot].receivedBytes, 3'000'000'000u);
}

TEST(LinkTrackingSection, SavesEveryKnownLinkAndItsNamespace) {
    LinkTrackingSection section{};
    KnownLinksSection table{};
    saveLinkTracking(runningLinks(), section, table);

    EXPECT_EQ(table.version, KNOWN_LINKS_VERSION);
    EXPECT_EQ(table.samples, 30u);
    EXPECT_EQ(table.networkNamespace, NAMESPACE);
    EXPECT_EQ(table.known[0].index, 4);
    EXPECT_EQ(table.known[0].flags, STATE_LINK_WIDE);
    EXPECT_EQ(table.known[0].hardwareKey, 0x44u);
    EXPECT_EQ(table.known[1].index, 9);
    EXPECT_EQ(table.known[1].flags, 0u);
    EXPECT_EQ(table.known[1].receivedBytes, 3'000'000'000u);
    // known[3] is copied although its present flag is false, keeping its lastSeen of 20 and its
    // counters.
    EXPECT_EQ(table.known[3].index, 12) << "a vanished link may come back";
    EXPECT_EQ(table.known[3].lastSeen, 20u);
    EXPECT_EQ(table.known[3].sentBytes, 900u);
    // Only four links were known, so the fifth entry stays empty.
    EXPECT_EQ(table.known[4].index, 0);
}

// A restart follows the links behind the names; a state of the older form
// (no table) no others, and with the table every link the boot measured,
// none of them taken as present until a sample lists it.
TEST(LinkTrackingSection, ARestartInTheSameBootFollowsTheSameLinks) {
    for (const bool withTable : {false, true}) {
        SCOPED_TRACE(withTable ? "with the table of known links" : "a state saved before the table");
        LinkTrackingSection section{};
        KnownLinksSection table{};
        saveLinkTracking(runningLinks(), section, table);
        if (!withTable)
            table = KnownLinksSection{};      // as a 440-byte state reads
        LinkTracking links = runningLinks();  // anything from before is replaced
        // Link 11 never was in the saved state; find(11) coming back null shows that the restore
        // replaces the known links rather than adding to them.
        links.known[5] = knownLink(11, true, 1, 1, 0, 1);

        restoreLinkTracking(links, &section, &table, false, NAMESPACE);

        for (const bool byName : links.readingByName)
            EXPECT_FALSE(byName) << "the links came with the readings";
        EXPECT_EQ(links.behind[wifi], 7);
        EXPECT_EQ(links.behind[gprs], 0);
        EXPECT_EQ(links.behind[hotspot], 9);
        const KnownLink* seven = links.find(7);
        ASSERT_NE(seven, nullptr);
        EXPECT_TRUE(seven->wide);
        // Restored links count as absent until a sample lists them, though link 7 was present when
        // saved.
        EXPECT_FALSE(seven->present);
        EXPECT_EQ(seven->received, uint64_t{5} << 40);
        EXPECT_EQ(seven->sent, 600u);
        // Only the table carries the hardware key; from the section alone link 7 comes back with
        // key 0.
        EXPECT_EQ(seven->hardwareKey, withTable ? 0x77u : 0u);
        const KnownLink* nine = links.find(9);
        ASSERT_NE(nine, nullptr);
        EXPECT_FALSE(nine->wide);
        EXPECT_EQ(nine->received, 3'000'000'000u);
        EXPECT_EQ(links.find(11), nullptr);
        EXPECT_EQ(links.networkNamespace, NAMESPACE);
        if (!withTable) {
            EXPECT_EQ(links.find(4), nullptr) << "the older state kept no link behind no name";
            continue;
        }
        const KnownLink* four = links.find(4);
        ASSERT_NE(four, nullptr) << "a link that lost its name may take it again";
        EXPECT_EQ(four->received, 1u);
        EXPECT_EQ(four->hardwareKey, 0x44u);
        const KnownLink* twelve = links.find(12);
        ASSERT_NE(twelve, nullptr);
        EXPECT_EQ(twelve->lastSeen, 20u);
        EXPECT_EQ(links.samples, 30u);
    }
}

// A container's daemon started again in a fresh network namespace of the
// same boot: the indexes there are no links the state knows, though they
// are numbered alike, and the readings are of those other links.
TEST(LinkTrackingSection, AnotherNetworkNamespaceKnowsNoLink) {
    LinkTrackingSection section{};
    KnownLinksSection table{};
    saveLinkTracking(runningLinks(), section, table);

    LinkTracking links;
    restoreLinkTracking(links, &section, &table, false, NAMESPACE + 1);
    expectNoLinks(links);
    for (const bool byName : links.readingByName)
        EXPECT_FALSE(byName) << "a link is measured from its making";
    EXPECT_EQ(links.networkNamespace, NAMESPACE + 1);
}

TEST(LinkTrackingSection, WithoutRecordedLinksEachReadingIsTheNamesAlone) {
    LinkTrackingSection section{};
    KnownLinksSection table{};
    saveLinkTracking(runningLinks(), section, table);
    // A gprs entry without the recorded flag marks the section as one that kept no links, so every
    // name is read by name alone.
    section.behind[gprs].reserved = 0;  // as a trailer that kept no links reads
    table = KnownLinksSection{};

    LinkTracking links;
    restoreLinkTracking(links, &section, &table, false, NAMESPACE);
    expectNoLinks(links);
    for (const bool byName : links.readingByName)
        EXPECT_TRUE(byName);

    // No section at all gives the same result as a section that recorded no links.
    restoreLinkTracking(links, nullptr, nullptr, false, NAMESPACE);
    expectNoLinks(links);
    for (const bool byName : links.readingByName)
        EXPECT_TRUE(byName);
}

TEST(LinkTrackingSection, AfterANewBootNoReadingStands) {
    LinkTracking links = runningLinks();
    // A new boot clears the links passed in, which held runningLinks' state, and reads nothing by
    // name.
    restoreLinkTracking(links, nullptr, nullptr, true, NAMESPACE);
    expectNoLinks(links);
    for (const bool byName : links.readingByName)
        EXPECT_FALSE(byName) << "a link is measured from its making";
}

}  // namespace
