#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/interface_sources.h"
#include "platform/platform.h"

namespace platform {

// Lists every link by its own name only: getifaddrs does not report a
// link's alternative names, so a host link mapped to a watched name through
// one (`ip link property add dev wlp3s0 altname en0`) is not seen under it.
int readInterfacesGetifaddrs(InterfaceVisitor visit, void* context) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return -1;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        InterfaceEntry entry;
        entry.name = it->ifa_name;
        entry.hasAddress = it->ifa_addr != nullptr;
        entry.linkLevel = entry.hasAddress && it->ifa_addr->sa_family == AF_PACKET;
        // A link-level address names its link's index; the 64-bit counters
        // are not listed.
        if (entry.linkLevel) {
            sockaddr_ll address{};
            std::memcpy(&address, it->ifa_addr, sizeof address);
            entry.index = address.sll_ifindex;
        }
        // Link entries (AF_PACKET, or no address for a link without a
        // hardware address) carry a struct rtnl_link_stats; no others do.
        if (it->ifa_data != nullptr && (!entry.hasAddress || entry.linkLevel)) {
            const auto* stats = static_cast<const rtnl_link_stats*>(it->ifa_data);
            entry.hasStats = true;
            entry.receivedBytes = stats->rx_bytes;
            entry.sentBytes = stats->tx_bytes;
        }
        visit(entry, context);
    }
    freeifaddrs(list);
    return 0;
}

}  // namespace platform
