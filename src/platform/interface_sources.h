// The Linux sources behind platform::readInterfaces. They are private to
// src/platform/: the logic reads the interface list through readInterfaces
// alone and never learns which source answered. Only the platform's own
// files, the tests that pin each source against the real system and the
// benchmark that compares them include this header.
#pragma once

#include "platform/platform.h"

namespace platform {

// One RTM_GETLINK dump on a reused netlink socket (the default), and
// getifaddrs. The netlink source hands a link whose own name is not watched
// under the first watched one of its alternative names, in the order the
// kernel lists them; each link is handed on once. getifaddrs cannot see
// alternative names: it lists every link by its own name.
int readInterfacesNetlink(InterfaceVisitor visit, void* context);
int readInterfacesGetifaddrs(InterfaceVisitor visit, void* context);
// The link events of the namespace the listening socket was opened in,
// from a second netlink socket that joined the link group.
int drainLinkEventsNetlink(LinkEventVisitor visit, void* context);
// Closes the reused netlink sockets (the next read opens one in the current
// network namespace, and the next drain begins to listen again).
void closeNetlinkSource();

}  // namespace platform
