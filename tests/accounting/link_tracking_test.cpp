#include "accounting/link_tracking.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "accounting/usage_summary.h"

namespace {

// Links of a run: 7 behind en0 (64-bit counters), none behind pdp_ip0, 9
// behind pdp_ip2 (32-bit ones), and 4, which lost its name.
LinkTracking runningLinks() {
    LinkTracking links;
    links.known[0] = KnownLink{4, true, 1, 2};
    links.known[1] = KnownLink{9, false, 3'000'000'000, 40};
    links.known[2] = KnownLink{7, true, uint64_t{5} << 40, 600};
    links.behind[wifi] = 7;
    links.behind[hotspot] = 9;
    for (bool& byName : links.readingByName)
        byName = false;
    return links;
}

void expectNoLinks(const LinkTracking& links) {
    for (const KnownLink& known : links.known)
        EXPECT_EQ(known.index, 0);
    for (const int32_t index : links.behind)
        EXPECT_EQ(index, 0);
}

TEST(LinkTrackingSection, SavesTheLinkBehindEachName) {
    LinkTrackingSection section{};
    saveLinkTracking(runningLinks(), section);

    EXPECT_EQ(section.behind[wifi].index, 7);
    EXPECT_EQ(section.behind[wifi].reserved, STATE_LINK_RECORDED | STATE_LINK_WIDE);
    EXPECT_EQ(section.behind[wifi].receivedBytes, uint64_t{5} << 40);
    EXPECT_EQ(section.behind[wifi].sentBytes, 600u);
    EXPECT_EQ(section.behind[gprs].index, 0) << "no link behind the name";
    EXPECT_EQ(section.behind[gprs].reserved, STATE_LINK_RECORDED);
    EXPECT_EQ(section.behind[gprs].receivedBytes, 0u);
    EXPECT_EQ(section.behind[hotspot].index, 9);
    EXPECT_EQ(section.behind[hotspot].reserved, STATE_LINK_RECORDED);
    EXPECT_EQ(section.behind[hotspot].receivedBytes, 3'000'000'000u);
}

TEST(LinkTrackingSection, ARestartInTheSameBootFollowsTheSameLinks) {
    LinkTrackingSection section{};
    saveLinkTracking(runningLinks(), section);
    LinkTracking links = runningLinks();  // anything from before is replaced
    links.known[5] = KnownLink{11, true, 1, 1};

    restoreLinkTracking(links, &section, false);

    for (const bool byName : links.readingByName)
        EXPECT_FALSE(byName) << "the links came with the readings";
    EXPECT_EQ(links.behind[wifi], 7);
    EXPECT_EQ(links.behind[gprs], 0);
    EXPECT_EQ(links.behind[hotspot], 9);
    const KnownLink* seven = links.find(7);
    ASSERT_NE(seven, nullptr);
    EXPECT_TRUE(seven->wide);
    EXPECT_EQ(seven->received, uint64_t{5} << 40);
    EXPECT_EQ(seven->sent, 600u);
    const KnownLink* nine = links.find(9);
    ASSERT_NE(nine, nullptr);
    EXPECT_FALSE(nine->wide);
    EXPECT_EQ(nine->received, 3'000'000'000u);
    EXPECT_EQ(links.find(4), nullptr) << "a link behind no name is not saved";
    EXPECT_EQ(links.find(11), nullptr);
}

TEST(LinkTrackingSection, WithoutRecordedLinksEachReadingIsTheNamesAlone) {
    LinkTrackingSection section{};
    saveLinkTracking(runningLinks(), section);
    section.behind[gprs].reserved = 0;  // as a trailer that kept no links reads

    LinkTracking links;
    restoreLinkTracking(links, &section, false);
    expectNoLinks(links);
    for (const bool byName : links.readingByName)
        EXPECT_TRUE(byName);

    restoreLinkTracking(links, nullptr, false);
    expectNoLinks(links);
    for (const bool byName : links.readingByName)
        EXPECT_TRUE(byName);
}

TEST(LinkTrackingSection, AfterANewBootNoReadingStands) {
    LinkTracking links = runningLinks();
    restoreLinkTracking(links, nullptr, true);
    expectNoLinks(links);
    for (const bool byName : links.readingByName)
        EXPECT_FALSE(byName) << "a link is measured from its making";
}

}  // namespace
