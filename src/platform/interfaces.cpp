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
    return readInterfacesNetlink(visit, context);
}

}  // namespace platform
