#include <net/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// Turns one RTM_NEWLINK message into an entry, as getifaddrs would list the
// link: a link-level address when the link has a hardware address, and the
// 32-bit statistics block.
void visitLink(const nlmsghdr* message, InterfaceVisitor visit, void* context) {
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    InterfaceEntry entry;
    char name[IFNAMSIZ + 1] = {};
    int length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *info));
    for (const rtattr* attr = IFLA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        const size_t payload = RTA_PAYLOAD(attr);
        switch (attr->rta_type) {
        case IFLA_IFNAME:
            std::memcpy(name, RTA_DATA(attr), payload < IFNAMSIZ ? payload : IFNAMSIZ);
            entry.name = name;
            break;
        case IFLA_ADDRESS:
            entry.hasAddress = true;
            entry.linkLevel = true;
            break;
        case IFLA_STATS:
            if (payload >= sizeof(rtnl_link_stats)) {
                rtnl_link_stats stats;
                std::memcpy(&stats, RTA_DATA(attr), sizeof stats);
                entry.hasStats = true;
                entry.receivedBytes = stats.rx_bytes;
                entry.sentBytes = stats.tx_bytes;
            }
            break;
        default:
            break;
        }
    }
    visit(entry, context);
}

// Reads the dump's replies up to NLMSG_DONE. 0 on a complete dump.
int readDump(int fd, uint32_t seq, InterfaceVisitor visit, void* context) {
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
            if (message->nlmsg_type == NLMSG_DONE)
                return 0;
            if (message->nlmsg_type == NLMSG_ERROR)
                return -1;
            if (message->nlmsg_type == RTM_NEWLINK)
                visitLink(message, visit, context);
        }
    }
}

}  // namespace

int readInterfacesNetlink(InterfaceVisitor visit, void* context) {
    const int fd = openNetlinkSocket();
    if (fd < 0)
        return -1;
    const uint32_t seq = ++sequence;
    if (sendDumpRequest(fd, seq) != 0 || readDump(fd, seq, visit, context) != 0) {
        // A half-read dump leaves replies queued: start afresh next time.
        closeNetlinkSource();
        return -1;
    }
    return 0;
}

void closeNetlinkSource() {
    if (netlinkSocket >= 0)
        close(netlinkSocket);
    netlinkSocket = -1;
}

}  // namespace platform
