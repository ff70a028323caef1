#include <net/if.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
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

// Turns one RTM_NEWLINK message into a link, as getifaddrs would list it:
// a link-level address when the link has a hardware address, and the 32-bit
// statistics block; besides, the link's index and its 64-bit counters. A
// link whose own name is not watched takes the first watched one of its
// alternative names instead, so that each link is counted once, under one
// name.
void addLink(const nlmsghdr* message, LinkDump& dump) {
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    DumpedLink link;
    link.entry.index = info->ifi_index;
    std::string_view alternativeName;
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
    if (!alternativeName.empty() && !(link.hasName && isWatched(link.name))) {
        std::memset(link.name, 0, sizeof link.name);
        std::memcpy(link.name, alternativeName.data(), alternativeName.size());
        link.hasName = true;
    }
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
    alignas(nlmsghdr) static char buffer[32768];
    for (;;) {
        // MSG_TRUNC reports a message's full length, so that one cut short
        // by the buffer is refused rather than read in part.
        const ssize_t received = recv(fd, buffer, sizeof buffer, MSG_TRUNC);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (received == 0 || static_cast<size_t>(received) > sizeof buffer)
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
            closeNetlinkSource();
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

void closeNetlinkSource() {
    if (netlinkSocket >= 0)
        close(netlinkSocket);
    netlinkSocket = -1;
}

}  // namespace platform
