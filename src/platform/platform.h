// The platform layer: the only place where the daemon reaches the operating
// system's services that the phone provided (interface statistics, clock and
// local time, boot time) and where the phone's absolute paths meet the host.
// The logic includes this header alone; *_linux.cpp files implement it.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/un.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One entry of the system's interface list, as the sampler sees it.
struct InterfaceEntry {
    const char* name = nullptr;  // null when the entry has no name
    bool hasAddress = false;     // the entry carries a socket address
    bool linkLevel = false;      // that address is link-level
    bool hasStats = false;       // the entry carries a statistics block
    uint32_t receivedBytes = 0;  // cumulative, wrapping at 2^32
    uint32_t sentBytes = 0;
    // The kernel's index of the link, which no other link has while it
    // exists (a link made again gets a new one); 0 when not known.
    int32_t index = 0;
    // The link's own 64-bit counters, where the source has them: they start
    // at 0 when the link is made and do not wrap.
    bool hasStats64 = false;
    uint64_t receivedBytes64 = 0;
    uint64_t sentBytes64 = 0;
    // A digest of the link's permanent hardware address, else of its
    // current one; 0 when it has neither (a tunnel) or it is all zero. A
    // link made again (a veth pair) mostly gets another address.
    uint64_t hardwareKey = 0;
};

// The interface names the daemon watches, the phone's own: "en0" (wifi),
// "pdp_ip0" (cellular) and "pdp_ip2" (hotspot). A host link takes one as an
// alternative name (`ip link property add dev wlp3s0 altname en0`), and the
// netlink source hands such a link on under it.
inline constexpr std::string_view WATCHED_INTERFACE_NAMES[] = {"en0", "pdp_ip0", "pdp_ip2"};

// Called once per entry; the entry and its name are valid during the call.
using InterfaceVisitor = void (*)(const InterfaceEntry& entry, void* context);

// What the kernel told of a link of the daemon's network namespace.
enum class LinkEventKind : uint8_t {
    listed,     // the link is there (made, changed, renamed, moved here)
    movedAway,  // moved to another network namespace: it may come back
    removed,    // deleted: a link with its index later is another one
};

struct LinkEvent {
    int32_t index = 0;
    LinkEventKind kind = LinkEventKind::listed;
    uint64_t hardwareKey = 0;  // as InterfaceEntry's
};

using LinkEventVisitor = void (*)(const LinkEvent& event, void* context);

// Reads the interface list as readInterfaces does, after handing on, in the
// order they happened, the link events the kernel sent since the previous
// read (the first read begins to listen). `eventsWhole` tells whether every
// event since the previous read was handed on: false at the first read,
// after a queue that overflowed, or from a source that hears none; the
// caller then cannot tell a link made again between two reads from the one
// it replaced by the events.
int readInterfacesAndEvents(InterfaceVisitor visit, LinkEventVisitor onEvent, void* context, bool& eventsWhole);

// An identity of the network namespace the process counts in (its inode);
// 0 when it cannot be learnt. Another namespace, even one that reuses the
// same indexes, has another one while both exist.
uint64_t networkNamespaceId();

// Walks the whole interface list. Returns 0 when the list was obtained (it may
// be empty), -1 when it could not be obtained; entries visited before a
// failure are then to be disregarded.
int readInterfaces(InterfaceVisitor visit, void* context);

// Seconds since the epoch.
int32_t currentTime();
// Local calendar fields of `time`; false when they cannot be computed.
bool localCalendar(int32_t time, std::tm& fields);
// The local time's offset from UTC at `time` in seconds (east positive), in
// the time zone the process runs in; false when it cannot be computed.
bool localZoneOffset(int32_t time, int32_t& offsetSeconds);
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

// Lets every thread allocate from the one heap of the process. A second
// thread (the alert) would otherwise get a heap of its own, whose pages
// stay resident after the thread has ended.
void shareOneHeap();

// Boot time in seconds since the epoch, 0 when it cannot be learnt.
int32_t systemBootTime();

// The kernel's identity of the current boot: 16 bytes that differ from one
// boot to the next whatever the clocks say; all zero when it cannot be
// learnt.
using BootId = std::array<uint8_t, 16>;
BootId systemBootId();

// Seconds since the boot on a clock that runs on through suspend and that
// setting the wall clock does not move. The wall-clock time now minus this
// is the boot time on the current wall clock.
double secondsSinceBoot();

// Seconds on a clock that never jumps (setting the wall clock does not move
// it), for deadlines.
double monotonicSeconds();

// Property lists: a dictionary loaded from a file the front end or the
// system wrote, in the XML or the binary format. The daemon never writes one.
struct PropertyNode;                        // one value inside a loaded list
using PropertyValue = const PropertyNode*;  // null: absent

enum class PropertyKind { absent, string, integer, real, boolean, other };

class PropertyList {
public:
    PropertyList() = default;
    explicit PropertyList(void* root) : root_(root) {}
    ~PropertyList();
    PropertyList(PropertyList&& other) noexcept : root_(other.root_) { other.root_ = nullptr; }
    PropertyList& operator=(PropertyList&& other) noexcept;
    PropertyList(const PropertyList&) = delete;
    PropertyList& operator=(const PropertyList&) = delete;

    // A dictionary was loaded.
    explicit operator bool() const { return root_ != nullptr; }
    // The value under `key`, valid while this list lives; null when absent.
    PropertyValue value(const char* key) const;

private:
    void* root_ = nullptr;  // the root dictionary, or null
};

// Largest property-list file read; a larger one counts as unreadable.
inline constexpr size_t MAX_PROPERTY_LIST_SIZE = size_t{1} << 20;

// The root dictionary of the file at `hostPath`, or of the file `name`
// relative to the open folder `folderFd` (never through a link at `name`).
// Empty when the file is missing, is not a regular file, is larger than
// MAX_PROPERTY_LIST_SIZE, cannot be read or parsed, or has no dictionary at
// its root. Never blocks on a FIFO.
PropertyList loadPropertyList(const std::string& hostPath);
PropertyList loadPropertyListAt(int folderFd, const char* name);
// The same for a file's bytes already in memory.
PropertyList parsePropertyList(const void* data, size_t size);

PropertyKind kindOf(PropertyValue value);
// The phone's 32-bit integer value of a string (leading blanks, an optional
// sign and decimal digits; the rest ignored; clamped to the 32-bit range),
// of an integer or real number (real truncated toward zero, both clamped)
// and of a boolean (1 or 0); 0 for an absent value or another type.
int32_t intValue(PropertyValue value);
// The same as intValue: a signed 32-bit count on the phone.
int32_t integerValue(PropertyValue value);
// intValue of a text, as for a string value.
int32_t intValueOfText(std::string_view text);
// The ASCII text of a string value; false (text untouched) when the value is
// absent, not a string, or holds a character outside ASCII.
bool asciiText(PropertyValue value, std::string& text);
// An integer number's value as a signed 64-bit integer; false when the
// value is absent or not an integer number.
bool integerNumber(PropertyValue value, int64_t& number);

// The whole text of a string value (UTF-8, ending at a NUL inside it);
// false (text untouched) when the value is absent or not a string.
bool stringText(PropertyValue value, std::string& text);
// The strings of an array value, in order; other elements are skipped.
// False (list untouched) when the value is absent or not an array.
bool stringArray(PropertyValue value, std::vector<std::string>& strings);

// The daemon's bundle: the folder that holds its executable, where its alert
// program and localized strings are installed. Empty when it cannot be
// learnt.
std::string bundleFolder();

// The process's preferred languages, most preferred first, in force for the
// later text lookups of this process: the strings of an array value, or none
// for any other value or an absent one.
void setPreferredLanguages(PropertyValue value);
std::vector<std::string> preferredLanguages();

// The localized text of `key` in the bundle's strings,
// "<language>.lproj/Localizable.strings" (a property-list dictionary),
// chosen by the preferred languages: for each one in order, the exact
// language ("pt-BR"), then its base language ("pt"); after the whole list
// "en", then "Base". The key itself when no table has a text for it.
std::string localizedString(const char* key);

// The modal alert: a header, a message and one button. Blocks until the
// user has dismissed it, and returns at once when it cannot be shown.
struct AlertTexts {
    std::string header;
    std::string message;
    std::string button;
};
enum class AlertOutcome {
    dismissed,    // closed, or its button pressed
    vanished,     // the notification service left while the alert was shown
    unavailable,  // no notification service could be reached
    failed,       // the alert program could not be started or gave no outcome
};
AlertOutcome displayAlert(const AlertTexts& texts);
// The program in the bundle that shows the alert on the desktop.
inline constexpr const char* ALERT_PROGRAM_NAME = "kestrove-alert";

// The daemon's process: its signals, its one instance, its second thread.

// Ignores SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN, SIGPIPE and SIGHUP; SIGQUIT
// and SIGTERM are noted for stopSignalled() and do nothing else. Without
// SA_RESTART, so that a stop signal cuts a wait short.
void setSignalDispositions();
// A stop signal (SIGQUIT or SIGTERM) has come since setSignalDispositions.
bool stopSignalled();

// While one lives, the stop signals are blocked in the calling thread
// everywhere but inside its wait, so that a signal arriving just before the
// wait still cuts it short; once it ends, the thread's mask is as before.
// A stop signal gets through the wait even when the process was started
// with it blocked.
class StopSignalGate {
public:
    StopSignalGate();
    ~StopSignalGate();
    StopSignalGate(const StopSignalGate&) = delete;
    StopSignalGate& operator=(const StopSignalGate&) = delete;

    // Waits up to `seconds` for `fd` to become readable; false when the wait
    // timed out, failed or was cut short by a signal.
    bool waitReadable(int fd, double seconds) const;

private:
    sigset_t inheritedMask_;
    sigset_t waitMask_;
};

// Takes the lock on the folder at the phone path `phoneFolder` that lets one
// daemon run at a time, and holds it until the process ends. -1 when
// another process holds it, or the folder cannot be opened: the daemon must
// then end at once and change nothing.
int acquireInstanceLock(const char* phoneFolder);

// Takes a name in the abstract socket namespace of the process's network
// namespace, made from the host path of the folder at the phone path
// `phoneFolder`, and holds it until the process ends. Two daemons that would
// count the same links into the same data folder take the same name, however
// the bundle or data folder was renamed or made again: no file operation
// frees the name. Daemons in other network namespaces, or with another data
// folder (tests below their own roots), take other names. -1 when another
// process of this user listens at the name (a daemon) or no socket can be
// had: the daemon must then end at once and change nothing. A name that a
// process of another user, or one that does not listen, took ahead of it
// is left to that process, and 0 is returned.
int acquireInstanceName(const char* phoneFolder);

// Reserves the disk blocks of `length` bytes from `offset` of the open
// file `fd` without changing its length, so that later writes there find
// room on a full disk; false when the file system has no room or cannot
// reserve. A reader of the file's length sees nothing of it.
bool reserveFileSpace(int fd, int64_t offset, int64_t length);

// Flushes the data and status of the open file `fd` to the disk (fsync),
// so that a power cut after it loses none of them; false when it failed.
bool flushToDisk(int fd);

// Starts `entry(argument)` on a new thread that nothing joins and that
// takes no signal (its mask is set before it runs); its handle in
// `handle`. 0 when it runs, non-zero when it could not be started.
int startDetachedThread(void* (*entry)(void*), void* argument, pthread_t& handle);

// The daemon's end of the control socket: one datagram socket bound at a
// phone path, which every user may send requests to, and the replies to
// the clients' own sockets, each at a phone path made of a prefix and the
// client's number as four lower-case hexadecimal digits.
class ControlSocket {
public:
    ControlSocket() = default;
    ~ControlSocket() { close(); }
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Binds at `serverPath`, replacing whatever stands there, and lets every
    // user send to it; replies go to `clientPrefix` followed by the client
    // number. False (nothing left at the path) when it cannot be bound.
    bool bind(const char* serverPath, const char* clientPrefix);
    int descriptor() const { return fd_; }
    // Takes one datagram without waiting and keeps its first `size` bytes;
    // the number of bytes kept, or -1 when none was queued or it failed.
    long receive(void* buffer, size_t size);
    // Sends `length` bytes of `data` as one datagram to the socket that
    // stands at the reply path of `clientNumber` when it is looked up: once,
    // never through a link planted at the name, and to the very socket
    // found. Nothing is sent when no socket stands there; a failed send,
    // or one to a client whose queue is full, is ignored.
    void reply(uint16_t clientNumber, const void* data, size_t length);
    // Closes the socket and removes it from its path.
    void close();

private:
    int fd_ = -1;
    std::string serverPath_;  // on the host
    // The host's reply path of client 0000, whose last four characters each
    // reply overwrites with the client's number.
    char replyPath_[sizeof(sockaddr_un{}.sun_path)] = {};
    size_t replyPathLength_ = 0;  // 0: no reply path fits
    // The folder whose entries name this process's open descriptors.
    char descriptorFolder_[32] = {};
    size_t descriptorFolderLength_ = 0;
};

// Maps one of the phone's absolute paths to the host. Unchanged in the
// daemon; below a chosen root folder in tests.
std::string hostPath(std::string_view phonePath);
void setHostRoot(std::string root);

// Test doubles for the services above. An empty function means the real one.
struct Overrides {
    std::function<int(InterfaceVisitor, void*)> interfaces;
    // The link events before each read of faked interfaces, as
    // drainLinkEventsNetlink hands them on; none without it.
    std::function<int(LinkEventVisitor, void*)> linkEvents;
    std::function<int32_t()> clock;
    std::function<int32_t()> bootTime;
    std::function<BootId()> bootId;
    std::function<double()> secondsSinceBoot;
    std::function<std::string()> bundleFolder;
    std::function<AlertOutcome(const AlertTexts&)> alert;
    std::function<bool(int)> flushToDisk;
};
void setOverrides(Overrides overrides);

}  // namespace platform
