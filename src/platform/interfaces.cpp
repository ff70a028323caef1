#include "platform/interface_sources.h"
#include "platform/overrides.h"
#include "platform/platform.h"

namespace platform {

namespace {
Overrides active;
}

const Overrides& overrides() {
    return active;
}

void setOverrides(Overrides replacement) {
    active = std::move(replacement);
}

int readInterfaces(InterfaceVisitor visit, void* context) {
    if (active.interfaces)
        return active.interfaces(visit, context);
    // The netlink source, not getifaddrs: besides being cheaper, it sees the
    // links' alternative names, through which a host link is mapped to a
    // watched name. getifaddrs lists every link by its own name alone.
    return readInterfacesNetlink(visit, context);
}

}  // namespace platform
