// The RTM_GETLINK dump behind readInterfacesNetlink: its replies are
// gathered whole before any link is handed on, since a dump that the kernel
// marks interrupted may list a link twice or miss one.
#pragma once

#include <net/if.h>

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace platform {

// One link of a dump, as the visitor will see it: `name` is the link's own
// name, or the watched alternative name it is handed on under when its own
// is not watched. `entry.name` is pointed at `name` only when the link is
// handed on.
struct DumpedLink {
    InterfaceEntry entry;
    bool hasName = false;
    char name[IFNAMSIZ + 1] = {};
};

struct LinkDump {
    std::vector<DumpedLink> links;
    // A reply carried NLM_F_DUMP_INTR: the links changed during the dump.
    bool interrupted = false;
    // The link events that came on the socket (one in the link group)
    // before and between the replies, in order; and whether some were lost
    // (the socket's queue overflowed while no one read it).
    std::vector<LinkEvent> events;
    bool eventsLost = false;
};

// Reads the replies to the dump request `seq` from the netlink socket `fd`
// up to NLMSG_DONE, adding every link to `dump`, and every link event that
// comes before them to its events. 0 once NLMSG_DONE has arrived; -1 on an
// error reply, a failed receive or a reply cut short.
int readLinkDump(int fd, uint32_t seq, LinkDump& dump);

}  // namespace platform
