#include "platform/interface_sources.h"
#include "platform/never_destroyed.h"
#include "platform/overrides.h"
#include "platform/platform.h"

namespace platform {

namespace {
// Read by the alert thread too (bundle folder, alert), which may outlive
// the static destructors.
NeverDestroyed<Overrides> active;
}  // namespace

const Overrides& overrides() {
    return active.get();
}

void setOverrides(Overrides replacement) {
    active.get() = std::move(replacement);
}

int readInterfaces(InterfaceVisitor visit, void* context) {
    if (active.get().interfaces)
        return active.get().interfaces(visit, context);
    // The netlink source, not getifaddrs: besides being cheaper, it sees the
    // links' alternative names, through which a host link is mapped to a
    // watched name. getifaddrs lists every link by its own name alone.
    return readInterfacesNetlink(visit, context);
}

int drainLinkEvents(LinkEventVisitor visit, void* context) {
    if (active.get().linkEvents)
        return active.get().linkEvents(visit, context);
    // The host's events tell nothing of a faked list.
    if (active.get().interfaces)
        return -1;
    return drainLinkEventsNetlink(visit, context);
}

}  // namespace platform
