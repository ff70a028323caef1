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

int readInterfacesAndEvents(InterfaceVisitor visit, LinkEventVisitor onEvent, void* context, bool& eventsWhole) {
    eventsWhole = false;
    const Overrides& fakes = active.get();
    if (fakes.interfaces) {
        // The host's events tell nothing of a faked list.
        eventsWhole = fakes.linkEvents && fakes.linkEvents(onEvent, context) == 0;
        return fakes.interfaces(visit, context);
    }
    return readInterfacesNetlinkWithEvents(visit, onEvent, context, eventsWhole);
}

}  // namespace platform
