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
// The netlink source, handing on before the links the link events that
// came since its previous read (see readInterfacesAndEvents).
int readInterfacesNetlinkWithEvents(InterfaceVisitor visit, LinkEventVisitor onEvent, void* context, bool& eventsWhole);
int readInterfacesGetifaddrs(InterfaceVisitor visit, void* context);
// For a test that counts reads through readInterfacesNetlink: hands on the
// link events queued on the reused socket without waiting, as a read with
// `onEvent` would before its dump. 0 when none since the previous call or
// read went unheard (the socket is opened by the first call: -1).
int drainLinkEventsNetlink(LinkEventVisitor visit, void* context);
// Closes the reused netlink socket (the next read opens one in the current
// network namespace).
void closeNetlinkSource();

}  // namespace platform
