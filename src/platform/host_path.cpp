#include "platform/platform.h"

namespace platform {

namespace {
std::string hostRoot;
}

std::string hostPath(std::string_view phonePath) {
    std::string path = hostRoot;
    path.append(phonePath);
    return path;
}

void setHostRoot(std::string root) {
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    hostRoot = std::move(root);
}

}  // namespace platform
