#include "platform/never_destroyed.h"
#include "platform/platform.h"

namespace platform {

namespace {
// Read by the alert thread too, which may outlive the static destructors.
NeverDestroyed<std::string> hostRoot;
}  // namespace

std::string hostPath(std::string_view phonePath) {
    std::string path = hostRoot.get();
    path.append(phonePath);
    return path;
}

void setHostRoot(std::string root) {
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    hostRoot.get() = std::move(root);
}

}  // namespace platform
