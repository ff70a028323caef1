// The two Linux interface sources side by side: the cost of one read of the
// interface list through getifaddrs and through one RTM_GETLINK dump on the
// reused netlink socket (the daemon's default), and whether both hand the
// sampler the same link entries. The netlink source hands a link whose own
// name is not watched under a watched alternative name, which getifaddrs
// does not see: links are compared by their own names.
//
//   bench_interface_sources [--iterations N]

#include <net/if.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/interface_sources.h"
#include "platform/platform.h"

namespace {

using Source = int (*)(platform::InterfaceVisitor, void*);

volatile uint32_t sink = 0;

void countEntry(const platform::InterfaceEntry& entry, void*) {
    sink = sink + entry.receivedBytes;
}

// What the sampler can see of one link entry.
struct Link {
    bool hasAddress = false;
    bool linkLevel = false;
    bool hasStats = false;
    uint32_t received = 0;
    uint32_t sent = 0;
    int copies = 0;
};
using Links = std::map<std::string, Link>;

// Link entries only: getifaddrs also lists one entry per IP address, which
// carries no statistics and which the sampler passes over.
void collectLink(const platform::InterfaceEntry& entry, void* context) {
    if (entry.hasAddress && !entry.linkLevel)
        return;
    Link& link = (*static_cast<Links*>(context))[entry.name != nullptr ? entry.name : "(no name)"];
    link.hasAddress = entry.hasAddress;
    link.linkLevel = entry.linkLevel;
    link.hasStats = entry.hasStats;
    link.received = entry.receivedBytes;
    link.sent = entry.sentBytes;
    ++link.copies;
}

// The link's own name, for a name that may be one of its alternative names
// (the kernel finds a link by either); the name itself when the link has
// gone.
std::string ownName(const std::string& name) {
    char own[IF_NAMESIZE] = {};
    const unsigned int index = if_nametoindex(name.c_str());
    if (index == 0 || if_indextoname(index, own) == nullptr)
        return name;
    return own;
}

// The links by their own names, and how many were handed on under another.
bool readLinks(Source source, Links& links, int* renamed = nullptr) {
    Links handed;
    links.clear();
    if (source(collectLink, &handed) != 0)
        return false;
    for (const auto& [name, link] : handed) {
        const std::string own = ownName(name);
        if (renamed != nullptr && own != name)
            ++*renamed;
        Link& entry = links[own];
        const int copies = entry.copies + link.copies;
        entry = link;
        entry.copies = copies;
    }
    return true;
}

// A counter that moved from `before` to `after` (mod 2^32) passed `middle`.
bool between(uint32_t before, uint32_t middle, uint32_t after) {
    return static_cast<uint32_t>(middle - before) <= static_cast<uint32_t>(after - before);
}

// Compares the netlink read against getifaddrs reads taken just before and
// just after it. Returns the number of disagreements, printing each.
int compareSources(int& quiet, int& busy) {
    Links before, middle, after;
    if (!readLinks(platform::readInterfacesGetifaddrs, before) || !readLinks(platform::readInterfacesNetlink, middle) ||
        !readLinks(platform::readInterfacesGetifaddrs, after)) {
        std::printf("  a source failed to read the interface list\n");
        return 1;
    }
    int mismatches = 0;
    quiet = 0;
    busy = 0;
    for (const auto& [name, link] : middle) {
        if (!before.contains(name) && !after.contains(name)) {
            std::printf("  %s: listed by netlink only\n", name.c_str());
            ++mismatches;
        }
    }
    for (const auto& [name, first] : before) {
        const auto found = middle.find(name);
        if (found == middle.end()) {
            std::printf("  %s: listed by getifaddrs only\n", name.c_str());
            ++mismatches;
            continue;
        }
        const Link& link = found->second;
        if (link.hasAddress != first.hasAddress || link.linkLevel != first.linkLevel ||
            link.hasStats != first.hasStats || link.copies != first.copies) {
            std::printf("  %s: entry differs (address %d/%d, link-level %d/%d, stats %d/%d, entries %d/%d)\n",
                        name.c_str(), first.hasAddress, link.hasAddress, first.linkLevel, link.linkLevel,
                        first.hasStats, link.hasStats, first.copies, link.copies);
            ++mismatches;
            continue;
        }
        const auto last = after.find(name);
        if (last == after.end())
            continue;  // went away during the check
        const Link& end = last->second;
        if (first.received == end.received && first.sent == end.sent) {
            ++quiet;
            if (link.received != first.received || link.sent != first.sent) {
                std::printf("  %s: quiet at rx %u tx %u, netlink read rx %u tx %u\n", name.c_str(), first.received,
                            first.sent, link.received, link.sent);
                ++mismatches;
            }
        } else {
            ++busy;
            if (!between(first.received, link.received, end.received) || !between(first.sent, link.sent, end.sent)) {
                std::printf("  %s: netlink counters rx %u tx %u lie outside [%u..%u] / [%u..%u]\n", name.c_str(),
                            link.received, link.sent, first.received, end.received, first.sent, end.sent);
                ++mismatches;
            }
        }
    }
    return mismatches;
}

}  // namespace

int main(int argc, char** argv) {
    const long iterations = bench::parseOptions(argc, argv, 20000).iterations;

    Links links;
    int renamed = 0;
    if (!readLinks(platform::readInterfacesNetlink, links, &renamed)) {
        std::printf("netlink source failed\n");
        return 1;
    }
    std::printf("interface sources: %zu links:", links.size());
    for (const auto& [name, link] : links)
        std::printf(" %s", name.c_str());
    std::printf("\n  handed on by netlink under a watched alternative name: %d\n", renamed);

    // Same links, same flags, same counters where nothing moved. Repeated a
    // few times, as a counter that moves between reads proves little.
    int mismatches = 0;
    int quiet = 0;
    int busy = 0;
    for (int round = 0; round < 5; ++round)
        mismatches += compareSources(quiet, busy);
    std::printf("  same link entries: %s (last round: %d quiet links compared exactly, %d busy within bounds)\n",
                mismatches == 0 ? "yes" : "NO", quiet, busy);

    // Interleaved, alternating which source goes first, so that both see the
    // same cache state and the same background load.
    std::vector<int64_t> viaGetifaddrs;
    std::vector<int64_t> viaNetlink;
    viaGetifaddrs.reserve(static_cast<size_t>(iterations));
    viaNetlink.reserve(static_cast<size_t>(iterations));
    const long warmUp = iterations / 20 + 10;
    int failures = 0;
    for (long i = -warmUp; i < iterations; ++i) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool getifaddrsTurn = (turn == 0) == (i % 2 == 0);
            const Source source = getifaddrsTurn ? platform::readInterfacesGetifaddrs : platform::readInterfacesNetlink;
            const int64_t start = bench::nowNs();
            failures += source(countEntry, nullptr) != 0;
            const int64_t took = bench::nowNs() - start;
            if (i >= 0)
                (getifaddrsTurn ? viaGetifaddrs : viaNetlink).push_back(took);
        }
    }
    if (failures != 0)
        std::printf("  %d reads failed\n", failures);

    bench::printTimes("getifaddrs (walk + free)", viaGetifaddrs);
    bench::printTimes("netlink RTM_GETLINK dump", viaNetlink);
    bench::printRatio("getifaddrs / netlink", bench::medianUs(viaGetifaddrs) / bench::medianUs(viaNetlink), 0);
    return mismatches == 0 && failures == 0 ? 0 : 1;
}
