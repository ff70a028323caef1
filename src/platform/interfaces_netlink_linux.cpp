#include <net/if.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/interface_sources.h"
#include "platform/netlink_links.h"
#include "platform/platform.h"

namespace platform {

namespace {

// One socket for the life of the process: opening one per read costs more
// than the dump itself. It is in the link group too: the kernel's link
// events queue on it between two reads, and each dump's receives take them
// first, at no cost of their own.
int netlinkSocket = -1;
uint32_t sequence = 0;
// The socket was opened at this read: the events before it were not heard.
bool socketIsNew = false;
// A read that handed on no events took some off the queue.
bool eventsDropped = false;

int openNetlinkSocket() {
    if (netlinkSocket >= 0)
        return netlinkSocket;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    netlinkSocket = fd;
    socketIsNew = true;
    return fd;
}

int sendDumpRequest(int fd, uint32_t seq) {
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof request) ? 0 : -1;
}

// A watched name handed on in place of a link's own name fits its buffer.
static_assert(std::ranges::all_of(WATCHED_INTERFACE_NAMES,
                                  [](std::string_view name) { return name.size() < sizeof DumpedLink::name; }));

bool isWatched(std::string_view name) {
    for (const std::string_view watched : WATCHED_INTERFACE_NAMES) {
        if (name == watched)
            return true;
    }
    return false;
}

// The text of a string attribute: its payload up to the first NUL, or the
// whole payload when it holds none. Empty when the payload is longer than
// `limit`, as no name the kernel sends is.
std::string_view attributeText(const rtattr* attr, size_t limit) {
    const size_t payload = RTA_PAYLOAD(attr);
    if (payload > limit)
        return {};
    const char* data = static_cast<const char*>(RTA_DATA(attr));
    return {data, strnlen(data, payload)};
}

// The first watched name among the alternative names of an IFLA_PROP_LIST
// attribute, in the order the kernel lists them; empty when none is. Every
// nested attribute is checked to lie within the list.
std::string_view firstWatchedAlternativeName(const rtattr* list) {
    int length = static_cast<int>(RTA_PAYLOAD(list));
    for (const rtattr* attr = static_cast<const rtattr*>(RTA_DATA(list)); RTA_OK(attr, length);
         attr = RTA_NEXT(attr, length)) {
        if ((attr->rta_type & NLA_TYPE_MASK) != IFLA_ALT_IFNAME)
            continue;
        const std::string_view name = attributeText(attr, ALTIFNAMSIZ);
        if (isWatched(name))
            return name;
    }
    return {};
}

// A digest of a hardware address's bytes: 0 for none, or one all zero
// (loopback, a tunnel), which tells no link from another.
uint64_t hardwareKey(const rtattr* attr) {
    if (attr == nullptr)
        return 0;
    const auto* bytes = static_cast<const uint8_t*>(RTA_DATA(attr));
    const size_t size = RTA_PAYLOAD(attr);
    if (std::all_of(bytes, bytes + size, [](uint8_t byte) { return byte == 0; }))
        return 0;
    uint64_t hash = 0xcbf29ce484222325;
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3;
    }
    return hash == 0 ? 1 : hash;
}

// Reads one RTM_NEWLINK or RTM_DELLINK message into a link, as getifaddrs
// would list it: a link-level address when the link has a hardware address,
// and the 32-bit statistics block; besides, the link's index, its 64-bit
// counters and the digest of its permanent hardware address (else of its
// current one). A link whose own name is not watched takes the first
// watched one of its alternative names instead, so that each link is
// counted once, under one name. `movedAway` tells a deletion that moved
// the link to another namespace (IFLA_NEW_NETNSID) from one that ended it.
// False for a message too short to hold a link.
bool parseLink(const nlmsghdr* message, DumpedLink& link, bool& movedAway) {
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return false;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    link.entry.index = info->ifi_index;
    movedAway = false;
    std::string_view alternativeName;
    const rtattr* address = nullptr;
    const rtattr* permanentAddress = nullptr;
    int length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *info));
    for (const rtattr* attr = IFLA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        const size_t payload = RTA_PAYLOAD(attr);
        // The kernel marks IFLA_PROP_LIST as nested in the type's top bits.
        switch (attr->rta_type & NLA_TYPE_MASK) {
        case IFLA_IFNAME:
            std::memset(link.name, 0, sizeof link.name);
            std::memcpy(link.name, RTA_DATA(attr), payload < IFNAMSIZ ? payload : IFNAMSIZ);
            link.hasName = true;
            break;
        case IFLA_ADDRESS:
            link.entry.hasAddress = true;
            link.entry.linkLevel = true;
            address = attr;
            break;
        case IFLA_PERM_ADDRESS:
            permanentAddress = attr;
            break;
        case IFLA_NEW_NETNSID:
            movedAway = true;
            break;
        case IFLA_STATS:
            if (payload >= sizeof(rtnl_link_stats)) {
                rtnl_link_stats stats;
                std::memcpy(&stats, RTA_DATA(attr), sizeof stats);
                link.entry.hasStats = true;
                link.entry.receivedBytes = stats.rx_bytes;
                link.entry.sentBytes = stats.tx_bytes;
            }
            break;
        case IFLA_STATS64:
            if (payload >= sizeof(rtnl_link_stats64)) {
                // Only 4-byte aligned in the message.
                rtnl_link_stats64 stats;
                std::memcpy(&stats, RTA_DATA(attr), sizeof stats);
                link.entry.hasStats64 = true;
                link.entry.receivedBytes64 = stats.rx_bytes;
                link.entry.sentBytes64 = stats.tx_bytes;
            }
            break;
        case IFLA_PROP_LIST:
            if (alternativeName.empty())
                alternativeName = firstWatchedAlternativeName(attr);
            break;
        default:
            break;
        }
    }
    link.entry.hardwareKey = permanentAddress != nullptr ? hardwareKey(permanentAddress) : 0;
    if (link.entry.hardwareKey == 0)
        link.entry.hardwareKey = hardwareKey(address);
    if (!alternativeName.empty() && !(link.hasName && isWatched(link.name))) {
        std::memset(link.name, 0, sizeof link.name);
        std::memcpy(link.name, alternativeName.data(), alternativeName.size());
        link.hasName = true;
    }
    return true;
}

void addLink(const nlmsghdr* message, LinkDump& dump) {
    DumpedLink link;
    bool movedAway = false;
    if (parseLink(message, link, movedAway))
        dump.links.push_back(link);
}

// A message the kernel sent to the link group: a link made, changed, moved
// away or deleted.
void addEvent(const nlmsghdr* message, std::vector<LinkEvent>& events) {
    if (message->nlmsg_type != RTM_NEWLINK && message->nlmsg_type != RTM_DELLINK)
        return;
    DumpedLink link;
    bool movedAway = false;
    if (!parseLink(message, link, movedAway))
        return;
    LinkEvent event;
    event.index = link.entry.index;
    event.hardwareKey = link.entry.hardwareKey;
    if (message->nlmsg_type == RTM_DELLINK)
        event.kind = movedAway ? LinkEventKind::movedAway : LinkEventKind::removed;
    events.push_back(event);
}

// A group message, not a reply: sent by the kernel with no sequence.
bool isEvent(const nlmsghdr* message) {
    return message->nlmsg_seq == 0 && message->nlmsg_pid == 0;
}

void visitLinks(const LinkDump& dump, InterfaceVisitor visit, void* context) {
    for (const DumpedLink& link : dump.links) {
        InterfaceEntry entry = link.entry;
        entry.name = link.hasName ? link.name : nullptr;
        visit(entry, context);
    }
}

// A dump read again this often and still interrupted fails the read: the
// links are changing faster than they can be listed.
constexpr int MAX_DUMP_ATTEMPTS = 4;

// Hands on the events of a whole dump, or notes that they went unheard.
void handOnEvents(const LinkDump& dump, bool heardSince, LinkEventVisitor onEvent, void* context, bool* eventsWhole) {
    if (onEvent == nullptr) {
        eventsDropped = eventsDropped || !dump.events.empty() || dump.eventsLost;
        return;
    }
    for (const LinkEvent& event : dump.events)
        onEvent(event, context);
    if (eventsWhole != nullptr)
        *eventsWhole = heardSince && !dump.eventsLost;
    eventsDropped = false;
}

}  // namespace

int readLinkDump(int fd, uint32_t seq, LinkDump& dump) {
    alignas(nlmsghdr) static char buffer[32768];
    for (;;) {
        // MSG_TRUNC reports a message's full length, so that one cut short
        // by the buffer is refused rather than read in part.
        const ssize_t received = recv(fd, buffer, sizeof buffer, MSG_TRUNC);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            // Events overflowed the queue while no one read it: some were
            // dropped, the replies come on.
            if (errno == ENOBUFS) {
                dump.eventsLost = true;
                continue;
            }
            return -1;
        }
        if (received == 0 || static_cast<size_t>(received) > sizeof buffer)
            return -1;
        int remaining = static_cast<int>(received);
        for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (isEvent(message)) {
                addEvent(message, dump.events);
                continue;
            }
            if (message->nlmsg_seq != seq)
                continue;  // a late reply to an abandoned dump
            if ((message->nlmsg_flags & NLM_F_DUMP_INTR) != 0)
                dump.interrupted = true;
            if (message->nlmsg_type == NLMSG_DONE)
                return 0;
            if (message->nlmsg_type == NLMSG_ERROR)
                return -1;
            if (message->nlmsg_type == RTM_NEWLINK)
                addLink(message, dump);
        }
    }
}

namespace {

// One read of the list; the events are handed on where `onEvent` is given.
int readThroughDump(InterfaceVisitor visit, LinkEventVisitor onEvent, void* context, bool* eventsWhole) {
    LinkDump dump;
    bool heardSince = netlinkSocket >= 0 && !eventsDropped;
    for (int attempt = 0; attempt < MAX_DUMP_ATTEMPTS; ++attempt) {
        const int fd = openNetlinkSocket();
        if (fd < 0)
            return -1;
        if (socketIsNew)
            heardSince = false;
        socketIsNew = false;
        // The events of an interrupted dump stay: they happened.
        dump.links.clear();
        dump.interrupted = false;
        const uint32_t seq = ++sequence;
        if (sendDumpRequest(fd, seq) != 0 || readLinkDump(fd, seq, dump) != 0) {
            // A half-read dump leaves replies queued: start afresh next time.
            close(netlinkSocket);
            netlinkSocket = -1;
            return -1;
        }
        // Nothing is handed on before the dump is known to be whole: an
        // interrupted one may list a link twice, and the sampler would add
        // its counters twice.
        if (!dump.interrupted) {
            handOnEvents(dump, heardSince, onEvent, context, eventsWhole);
            visitLinks(dump, visit, context);
            return 0;
        }
    }
    eventsDropped = eventsDropped || !dump.events.empty();
    return -1;
}

}  // namespace

int readInterfacesNetlink(InterfaceVisitor visit, void* context) {
    return readThroughDump(visit, nullptr, context, nullptr);
}

int readInterfacesNetlinkWithEvents(InterfaceVisitor visit, LinkEventVisitor onEvent, void* context,
                                    bool& eventsWhole) {
    eventsWhole = false;
    return readThroughDump(visit, onEvent, context, &eventsWhole);
}

int drainLinkEventsNetlink(LinkEventVisitor visit, void* context) {
    if (netlinkSocket < 0) {
        static_cast<void>(openNetlinkSocket());
        socketIsNew = false;
        return -1;  // nothing was heard before
    }
    alignas(nlmsghdr) static char buffer[32768];
    bool whole = !eventsDropped;
    eventsDropped = false;
    std::vector<LinkEvent> events;
    for (;;) {
        const ssize_t received = recv(netlinkSocket, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT);
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0 && errno == ENOBUFS) {
            whole = false;
            continue;
        }
        if (received <= 0 || static_cast<size_t>(received) > sizeof buffer)
            break;
        int remaining = static_cast<int>(received);
        for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (isEvent(message))
                addEvent(message, events);
        }
    }
    for (const LinkEvent& event : events)
        visit(event, context);
    return whole ? 0 : -1;
}

void closeNetlinkSource() {
    if (netlinkSocket >= 0)
        close(netlinkSocket);
    netlinkSocket = -1;
}

uint64_t networkNamespaceId() {
    struct stat status;
    if (stat("/proc/self/ns/net", &status) != 0)
        return 0;
    return static_cast<uint64_t>(status.st_ino);
}

}  // namespace platform
