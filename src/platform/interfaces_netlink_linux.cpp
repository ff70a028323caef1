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
// than the dump itself.
int netlinkSocket = -1;
uint32_t sequence = 0;
// A second one that listens to the link group, open from the first drain.
int eventSocket = -1;

// The replies of a dump and the queued events are read into one buffer:
// never both at once.
alignas(nlmsghdr) char receiveBuffer[32768];

int openNetlinkSocket() {
    if (netlinkSocket >= 0)
        return netlinkSocket;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    netlinkSocket = fd;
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

}  // namespace

int readLinkDump(int fd, uint32_t seq, LinkDump& dump) {
    char* const buffer = receiveBuffer;
    constexpr size_t bufferSize = sizeof receiveBuffer;
    for (;;) {
        // MSG_TRUNC reports a message's full length, so that one cut short
        // by the buffer is refused rather than read in part.
        const ssize_t received = recv(fd, buffer, bufferSize, MSG_TRUNC);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (received == 0 || static_cast<size_t>(received) > bufferSize)
            return -1;
        int remaining = static_cast<int>(received);
        for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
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

int readInterfacesNetlink(InterfaceVisitor visit, void* context) {
    LinkDump dump;
    for (int attempt = 0; attempt < MAX_DUMP_ATTEMPTS; ++attempt) {
        const int fd = openNetlinkSocket();
        if (fd < 0)
            return -1;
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
            visitLinks(dump, visit, context);
            return 0;
        }
    }
    return -1;
}

namespace {

// Opens the listening socket; false when it cannot be had.
bool openEventSocket() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return false;
    }
    eventSocket = fd;
    return true;
}

// Hands on the link events of one batch of messages.
void visitEvents(const char* buffer, ssize_t received, LinkEventVisitor visit, void* context) {
    int remaining = static_cast<int>(received);
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
        if (message->nlmsg_type != RTM_NEWLINK && message->nlmsg_type != RTM_DELLINK)
            continue;
        DumpedLink link;
        bool movedAway = false;
        if (!parseLink(message, link, movedAway))
            continue;
        LinkEvent event;
        event.index = link.entry.index;
        event.hardwareKey = link.entry.hardwareKey;
        if (message->nlmsg_type == RTM_DELLINK)
            event.kind = movedAway ? LinkEventKind::movedAway : LinkEventKind::removed;
        visit(event, context);
    }
}

}  // namespace

int drainLinkEventsNetlink(LinkEventVisitor visit, void* context) {
    if (eventSocket < 0) {
        static_cast<void>(openEventSocket());
        return -1;  // nothing was heard before
    }
    int whole = 0;
    for (;;) {
        const ssize_t received = recv(eventSocket, receiveBuffer, sizeof receiveBuffer, MSG_TRUNC);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return whole;
            // ENOBUFS: the queue overflowed and events were dropped; the
            // socket goes on with the later ones.
            if (errno == ENOBUFS) {
                whole = -1;
                continue;
            }
            close(eventSocket);
            eventSocket = -1;
            return -1;
        }
        if (static_cast<size_t>(received) > sizeof receiveBuffer) {
            whole = -1;  // a message cut short: one event unread
            continue;
        }
        visitEvents(receiveBuffer, received, visit, context);
    }
}

void closeNetlinkSource() {
    if (netlinkSocket >= 0)
        close(netlinkSocket);
    netlinkSocket = -1;
    if (eventSocket >= 0)
        close(eventSocket);
    eventSocket = -1;
}

uint64_t networkNamespaceId() {
    struct stat status;
    if (stat("/proc/self/ns/net", &status) != 0)
        return 0;
    return static_cast<uint64_t>(status.st_ino);
}

}  // namespace platform
