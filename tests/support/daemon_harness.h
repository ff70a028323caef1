// Runs the whole daemon in a forked child below a temporary phone layout,
// with an interface list and a clock that the test changes from outside
// while the daemon runs, and plays the front end over real sockets.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounting/usage_summary.h"
#include "support/test_root.h"

namespace daemon_testing {

using namespace std::chrono_literals;

// Generous: the daemon answers in milliseconds, but the machine may be slow
// and shared. Far below the daemon's own 30-second wait.
inline constexpr std::chrono::milliseconds REPLY_DEADLINE = 15s;

inline constexpr int32_t BOOT_TIME = 1'699'990'000;   // 2023-11-14 19:26:40 UTC
inline constexpr int32_t START_TIME = 1'700'000'000;  // 2023-11-14 22:13:20 UTC

// Exit statuses of a daemon's process that was to get a data folder of its
// own (dataFolderOnTmpfs) but ended before running the daemon: the system
// refused a private mount namespace or mount (no privilege), or it failed
// for another reason.
inline constexpr int PRIVATE_MOUNT_REFUSED_EXIT = 77;
inline constexpr int PRIVATE_MOUNT_FAILED_EXIT = 78;

// Lives in memory shared between the test and the daemon's process: the
// test writes counters and the time, the daemon's fakes read them.
struct SharedPlatform {
    // "en0", "pdp_ip0", "pdp_ip2": received then sent, as in TrafficTotals.
    std::atomic<uint32_t> counters[COUNTER_COUNT];
    // The index of the link behind each name (0: entries without one) and,
    // where it is set, the link's 64-bit counters, whose low words are then
    // the 32-bit ones.
    std::atomic<int32_t> linkIndex[CATEGORY_COUNT];
    std::atomic<uint64_t> linkCounters[COUNTER_COUNT];
    std::atomic<int32_t> now;
    // The boot time on the current wall clock, and which boot it is: the
    // boot identity the daemon sees is made from the number. The time since
    // the boot is now - boot, so a step of the wall clock (stepClock) moves
    // both, as Linux moves its boot time with the clock.
    std::atomic<int32_t> boot;
    std::atomic<uint32_t> bootNumber;
    // Every call of the interface list; each sample makes exactly one.
    std::atomic<uint32_t> interfaceReads;
    // Alerts that the daemon put on screen, and how many the test dismissed:
    // an alert stays up until the test dismisses it.
    std::atomic<uint32_t> alertsShown;
    std::atomic<uint32_t> alertsDismissed;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free &&
              std::atomic<uint64_t>::is_always_lock_free);

class DaemonUnderTest {
public:
    DaemonUnderTest();
    ~DaemonUnderTest();  // kills a daemon still running
    DaemonUnderTest(const DaemonUnderTest&) = delete;
    DaemonUnderTest& operator=(const DaemonUnderTest&) = delete;

    const testing_support::TestRoot& root() const { return root_; }
    SharedPlatform& platform() { return *shared_; }

    void setCounters(Category category, uint32_t received, uint32_t sent);
    // The link `index` stands behind the name of `category` with these
    // 64-bit counters; with index 0 the name's entry carries no index and
    // the counters of setCounters again.
    void setLink(Category category, int32_t index, uint64_t received, uint64_t sent);
    // Time passes to `now`.
    void setTime(int32_t now) { shared_->now = now; }
    // The wall clock is set `seconds` later (earlier when negative) without
    // any time passing.
    void stepClock(int32_t seconds) {
        shared_->boot += seconds;
        shared_->now += seconds;
    }
    // A new boot at `boot` on the current clock; only while no daemon runs.
    void reboot(int32_t boot) {
        shared_->boot = boot;
        ++shared_->bootNumber;
    }
    uint32_t samples() const { return shared_->interfaceReads.load(); }

    // Forks the daemon. Returns once its server socket is bound; false when
    // it ended first or the socket did not appear in time.
    bool start();
    // Forks the daemon without waiting for its socket.
    void startWithoutWaiting();
    // Forks one more daemon over the same layout and fakes, beside the one
    // that runs, and returns its process; the caller waits for it. Its
    // standard output takes the place of the first one's in output().
    pid_t startAnotherInstance();
    // Starts the daemon's process with SIGTERM and SIGQUIT blocked, as a
    // careless parent might hand them down.
    void inheritBlockedStopSignals() { stopSignalsBlocked_ = true; }
    // Starts the daemon's process in a private mount namespace with a tmpfs
    // of `bytes` bytes mounted on the data folder, which thus fills up at
    // that size. Everything in it vanishes when the process ends. Needs
    // root; without it the process ends with PRIVATE_MOUNT_REFUSED_EXIT.
    void dataFolderOnTmpfs(size_t bytes) { tmpfsBytes_ = bytes; }
    // Lets the daemon read the real interface list of its network namespace
    // (the default netlink source) in place of the shared counters; every
    // read is still counted in interfaceReads.
    void useRealInterfaces() { realInterfaces_ = true; }
    // The daemon's bundle (its localized strings) lies at this host folder
    // rather than nowhere.
    void useBundleFolder(std::string hostPath) { bundleFolder_ = std::move(hostPath); }
    // The daemon's process runs in this time zone (a TZ value) rather than
    // in UTC, from its next start on.
    void useTimeZone(std::string zone) { timeZone_ = std::move(zone); }
    // The daemon's process ends as the installed daemon's does, by returning
    // from runDaemon into exit(), which runs the destructors of every static
    // object while a detached thread (the alert's) may still run. Without
    // it the process ends with _exit() and runs none.
    void endThroughExit() { endThroughExit_ = true; }
    pid_t pid() const { return pid_; }

    // The daemon's exit status (as waitpid reports it) once it has ended,
    // or none when it still runs after `deadline`.
    std::optional<int> waitForExit(std::chrono::milliseconds deadline = REPLY_DEADLINE);
    bool running();

    std::string serverPath() const;
    // What the daemon wrote to its standard output since its last start.
    std::string output() const;
    std::string dataFile(const std::string& name) const { return root_.dataFile(name); }
    // A host path as the running daemon's process sees it, through its
    // mount namespace ("/proc/<pid>/root" + path): the way to the files of
    // a private data folder. Empty while no daemon runs.
    std::string insideView(const std::string& hostPath) const;

private:
    testing_support::TestRoot root_;
    SharedPlatform* shared_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
    bool stopSignalsBlocked_ = false;
    size_t tmpfsBytes_ = 0;  // 0: the data folder lies on the host's file system
    bool realInterfaces_ = false;
    std::string bundleFolder_;
    bool endThroughExit_ = false;
    std::string timeZone_ = "UTC";
};

// A datagram socket bound at a host path (a client's reply path unless
// given otherwise), removed when destroyed.
class BoundSocket {
public:
    explicit BoundSocket(std::string hostPath);
    ~BoundSocket();
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

    const std::string& path() const { return path_; }
    bool bound() const { return fd_ >= 0; }
    // One datagram, waiting up to `deadline`; none when nothing arrived.
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds deadline = REPLY_DEADLINE);
    // A datagram that is already queued, without waiting.
    bool hasQueuedDatagram();

private:
    std::string path_;
    int fd_ = -1;
};

// Host path of the reply socket of a client number below the root.
std::string replyPath(const testing_support::TestRoot& root, uint16_t clientNumber);

// Sends one datagram of exactly these bytes to the server socket from an
// unbound socket, waiting for room in the daemon's queue; false on failure.
bool sendDatagram(const std::string& serverPath, const void* bytes, size_t length);
bool sendRequest(const std::string& serverPath, uint16_t clientNumber, uint16_t command);

// The figures after a GET_SUMMARY at a client socket of its own, with the
// number of samples the daemon had taken once it replied.
struct Probe {
    bool answered = false;
    UsageSummary summary{};
    uint32_t samplesAfter = 0;
};
Probe probe(DaemonUnderTest& daemon);

// A program's end and its output.
struct ProgramRun {
    bool finished = false;  // false: killed at the deadline
    int status = -1;        // as waitpid reports it
    std::string out;
    std::string err;
};

// A program started with its standard output and error captured; killed
// when destroyed before it has been waited for.
class Program {
public:
    Program(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end, reading the output; kills the program at `deadline`.
    ProgramRun finish(std::chrono::milliseconds deadline);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

ProgramRun runProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment,
                      std::chrono::milliseconds deadline);

}  // namespace daemon_testing
