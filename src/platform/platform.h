// The platform layer: the only place where the daemon reaches the operating
// system's services that the phone provided (interface statistics, clock and
// local time, boot time) and where the phone's absolute paths meet the host.
// The logic includes this header alone; *_linux.cpp files implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// One entry of the system's interface list, as the sampler sees it.
struct InterfaceEntry {
    const char* name = nullptr;  // null when the entry has no name
    bool hasAddress = false;     // the entry carries a socket address
    bool linkLevel = false;      // that address is link-level
    bool hasStats = false;       // the entry carries a statistics block
    uint32_t receivedBytes = 0;  // cumulative, wrapping at 2^32
    uint32_t sentBytes = 0;
};

// Called once per entry; the entry and its name are valid during the call.
using InterfaceVisitor = void (*)(const InterfaceEntry& entry, void* context);

// Walks the whole interface list. Returns 0 when the list was obtained (it may
// be empty), -1 when it could not be obtained; entries visited before a
// failure are then to be disregarded.
int readInterfaces(InterfaceVisitor visit, void* context);

// The Linux sources behind readInterfaces: one RTM_GETLINK dump on a reused
// netlink socket (the default), and getifaddrs.
int readInterfacesNetlink(InterfaceVisitor visit, void* context);
int readInterfacesGetifaddrs(InterfaceVisitor visit, void* context);
// Closes the reused netlink socket (the next read opens one in the current
// network namespace).
void closeNetlinkSource();

// Seconds since the epoch.
int32_t currentTime();
// Local calendar fields of `time`; false when they cannot be computed.
bool localCalendar(int32_t time, std::tm& fields);
// Normalises out-of-range local calendar fields as mktime does and returns
// the time they name.
int32_t normaliseLocal(std::tm& fields);

// Memory for one large pass over a file: its pages are committed in one call
// rather than one fault at a time, and all of them go back to the system
// when it is released. data() is null when it could not be had.
class ScratchBlock {
public:
    explicit ScratchBlock(size_t size);
    ~ScratchBlock();
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;

    char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
};

// Boot time in seconds since the epoch, 0 when it cannot be learnt.
int32_t systemBootTime();

// Maps one of the phone's absolute paths to the host. Unchanged in the
// daemon; below a chosen root folder in tests.
std::string hostPath(std::string_view phonePath);
void setHostRoot(std::string root);

// Test doubles for the services above. An empty function means the real one.
struct Overrides {
    std::function<int(InterfaceVisitor, void*)> interfaces;
    std::function<int32_t()> clock;
    std::function<int32_t()> bootTime;
};
void setOverrides(Overrides overrides);

}  // namespace platform
