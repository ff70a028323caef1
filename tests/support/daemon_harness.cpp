/*
 * Drives the whole daemon from a test. The constructor maps one anonymous shared page holding
 * SharedPlatform. start forks a child that may mount a private tmpfs, installs platform overrides
 * that read that page, and calls runDaemon, while the parent polls until the server socket accepts
 * connections. The test moves time and counters by writing the page's atomics, and the child's
 * fakes load them on every call. running and waitForExit reap the child with waitpid and keep its
 * status. BoundSocket, sendDatagram and probe play the front end over Unix datagram sockets, and
 * Program runs another executable with its output captured through pipes.
 */
#include "support/daemon_harness.h"
#include "common/data_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>

#include "accounting/sampler.h"
#include "alert/limit_alert.h"
#include "common/common.h"
#include "common/control_protocol.h"
#include "daemon/daemon.h"
#include "platform/interface_sources.h"
#include "platform/platform.h"
#include "usagelog/usage_log.h"

// The test process's environment, which Program filters and then hands to posix_spawn.
extern char** environ;

namespace daemon_testing {

namespace {

using Clock = std::chrono::steady_clock;

// Host names in Category order: the fake list reports category i under the ith name, with counters
// 2*i and 2*i+1.
constexpr const char* INTERFACE_NAMES[CATEGORY_COUNT] = {"en0", "pdp_ip0", "pdp_ip2"};
// probe binds its reply socket at replyPath(root, PROBE_CLIENT), so bound() is false while another
// socket already holds that path.
constexpr uint16_t PROBE_CLIENT = 0x0e0e;
// The daemon's standard output, below the root beside the phone's folders.
constexpr const char* OUTPUT_FILE = "/daemon.out";

// The size check keeps room for the terminating NUL, so a path of exactly sizeof sun_path bytes is
// refused rather than cut short.
sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// The polling interval shared by start, waitForExit and Program::finish.
void pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Mounts a tmpfs of `bytes` bytes on the data folder below the root, seen
// only by this process: a mount namespace of its own whose mounts do not
// propagate back to the host's. Ends the process when that cannot be done.
void mountPrivateDataFolder(const std::string& root, size_t bytes) {
    // Prints the failing step and ends the child with _exit, which runs none of the test process's
    // atexit handlers or static destructors. EPERM maps to the refused status, so a caller can
    // tell missing privilege apart from other failures.
    const auto fail = [](const char* step) {
        const int error = errno;
        std::fprintf(stderr, "private data folder: %s: %s\n", step, std::strerror(error));
        std::fflush(stderr);
        _exit(error == EPERM ? PRIVATE_MOUNT_REFUSED_EXIT : PRIVATE_MOUNT_FAILED_EXIT);
    };
    // The mount namespace belongs to this child alone. Without the recursive MS_PRIVATE below, a
    // shared root mount would still propagate the tmpfs back to the host.
    if (unshare(CLONE_NEWNS) != 0)
        fail("unshare");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("making mounts private");
    const std::string folder = root + DATA_FOLDER;
    // Errors are ignored here: if the folder is missing, the mount below fails and reports it.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // For example, 65536 bytes gives "size=65536,mode=0777". Mode 0777 lets any user write into
    // the folder.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        fail("mounting tmpfs");
}

// How the daemon's process is set up, as DaemonUnderTest's options chose.
struct ChildSetup {
    bool stopSignalsBlocked;
    size_t tmpfsBytes;
    bool realInterfaces;
    // Empty unless useBundleFolder was called; the bundleFolder override returns it unchanged.
    std::string bundleFolder;
    bool endThroughExit;
    std::string timeZone;
};

// The daemon's side of the fork: the phone layout below the root, fakes
// that read the shared page, then the daemon itself. Never returns.
[[noreturn]] void runDaemonChild(const std::string& root, SharedPlatform* shared, const ChildSetup& setup) {
    // The mount comes before anything else, so the data folder is already private when the daemon
    // or its fakes first touch it.
    const bool stopSignalsBlocked = setup.stopSignalsBlocked;
    const size_t tmpfsBytes = setup.tmpfsBytes;
    const bool realInterfaces = setup.realInterfaces;
    if (tmpfsBytes > 0)
        mountPrivateDataFolder(root, tmpfsBytes);
    // SIG_SETMASK replaces the inherited mask. The child therefore blocks exactly SIGTERM and
    // SIGQUIT when asked to, and nothing otherwise, whatever the forking thread had blocked.
    sigset_t inherited;
    sigemptyset(&inherited);
    if (stopSignalsBlocked) {
        sigaddset(&inherited, SIGTERM);
        sigaddset(&inherited, SIGQUIT);
    }
    sigprocmask(SIG_SETMASK, &inherited, nullptr);
    // tzset after setenv makes later local-time conversions in this process follow the chosen
    // zone.
    setenv("TZ", setup.timeZone.c_str(), 1);
    tzset();
    // Truncated on each start, so output() shows only the latest child's writes. dup2 gives a
    // descriptor without close-on-exec. If open fails, standard output stays the test's own.
    const int out = open((root + OUTPUT_FILE).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        close(out);
    }

    // From here on, the daemon's absolute paths resolve below the temporary root.
    platform::setHostRoot(root);
    platform::Overrides fakes;
    // Each call counts one read before it lists anything, so samples() rises as soon as a sample
    // begins.
    fakes.interfaces = [shared](platform::InterfaceVisitor visit, void* context) {
        shared->interfaceReads.fetch_add(1);
        // An interface the daemon does not watch comes first.
        platform::InterfaceEntry other;
        other.name = "lo";
        other.hasAddress = other.linkLevel = other.hasStats = true;
        other.receivedBytes = other.sentBytes = 777'777;
        visit(other, context);
        for (int category = 0; category < CATEGORY_COUNT; ++category) {
            platform::InterfaceEntry entry;
            entry.name = INTERFACE_NAMES[category];
            entry.hasAddress = entry.linkLevel = entry.hasStats = true;
            // The counters are loaded on every call, so a setCounters made between samples shows
            // up at the next sample.
            entry.receivedBytes = shared->counters[2 * category].load();
            entry.sentBytes = shared->counters[2 * category + 1].load();
            entry.index = shared->linkIndex[category].load();
            // With an index set, the 32-bit fields become the low words of the 64-bit ones. For
            // example, 0x1'0000'0005 received gives receivedBytes 5.
            if (entry.index != 0) {
                entry.hasStats64 = true;
                entry.receivedBytes64 = shared->linkCounters[2 * category].load();
                entry.sentBytes64 = shared->linkCounters[2 * category + 1].load();
                entry.receivedBytes = static_cast<uint32_t>(entry.receivedBytes64);
                entry.sentBytes = static_cast<uint32_t>(entry.sentBytes64);
            }
            visit(entry, context);
        }
        return 0;
    };
    if (realInterfaces) {
        // A socket inherited from the test may speak for another namespace.
        platform::closeNetlinkSource();
        // Reads are still counted, so samples() means the same thing with either source.
        fakes.interfaces = [shared](platform::InterfaceVisitor visit, void* context) {
            shared->interfaceReads.fetch_add(1);
            return platform::readInterfacesNetlink(visit, context);
        };
        fakes.linkEvents = [](platform::LinkEventVisitor visit, void* context) {
            return platform::drainLinkEventsNetlink(visit, context);
        };
    }
    // Every time fake loads the page when it is called, never at fork.
    fakes.clock = [shared] { return shared->now.load(); };
    fakes.bootTime = [shared] { return shared->boot.load(); };
    fakes.bootId = [shared] { return testing_support::fakeBootId(shared->bootNumber.load()); };
    // Uptime is computed in 64 bits as now - boot. With now 1,700,000,000 and boot 1,699,990,000
    // it is 10,000 s, and stepClock(+3600) keeps it at 10,000 s because both values move.
    fakes.secondsSinceBoot = [shared] {
        return static_cast<double>(int64_t{shared->now.load()} - shared->boot.load());
    };
    // The folder is captured by value at fork; later calls of useBundleFolder affect only the next
    // start.
    fakes.bundleFolder = [folder = setup.bundleFolder] { return folder; };
    // Blocks the calling daemon thread until alertsDismissed reaches this alert's ordinal, then
    // reports a dismissal. For example, the second alert waits for alertsDismissed >= 2.
    fakes.alert = [shared](const platform::AlertTexts&) {
        const uint32_t number = shared->alertsShown.fetch_add(1) + 1;
        while (shared->alertsDismissed.load() < number)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return platform::AlertOutcome::dismissed;
    };
    platform::setOverrides(std::move(fakes));
    resetBootTimeCache();
    // Whatever earlier tests of this process left in the daemon's globals.
    alertThread = 0;

    // With endThroughExit, std::exit runs static destructors and atexit handlers and flushes
    // stdio. Otherwise _exit skips all of them, including any unflushed output.
    const int status = runDaemon();
    if (setup.endThroughExit)
        std::exit(status);
    _exit(status);
}

// A socket is bound at the path by a live process: one left behind by a
// daemon that was killed refuses the connection.
bool isServing(const std::string& path) {
    // Nothing is sent: only the connect is tried, so the daemon sees no request from this check.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_un address = addressOf(path);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

}  // namespace

// Anonymous MAP_SHARED memory stays shared across fork, so writes the test makes after start reach
// the child. Placement new builds the atomics inside the page.
DaemonUnderTest::DaemonUnderTest() {
    void* page = mmap(nullptr, sizeof(SharedPlatform), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        throw std::runtime_error("mmap failed");
    shared_ = new (page) SharedPlatform{};
    for (auto& counter : shared_->counters)
        counter = 0;
    for (auto& index : shared_->linkIndex)
        index = 0;
    for (auto& counter : shared_->linkCounters)
        counter = 0;
    // The first daemon starts at START_TIME, 10,000 seconds after BOOT_TIME, on boot number 1.
    shared_->now = START_TIME;
    shared_->boot = BOOT_TIME;
    shared_->bootNumber = 1;
    shared_->interfaceReads = 0;
    shared_->alertsShown = 0;
    shared_->alertsDismissed = 0;
}

// Sends SIGKILL and then waits, retrying on EINTR, so no zombie outlives the object. The page is
// unmapped only after that, because the child's fakes read it until the child dies.
DaemonUnderTest::~DaemonUnderTest() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    shared_->~SharedPlatform();
    munmap(shared_, sizeof(SharedPlatform));
}

// Slots run received then sent per category: category 1 uses slots 2 and 3.
void DaemonUnderTest::setCounters(Category category, uint32_t received, uint32_t sent) {
    shared_->counters[2 * category] = received;
    shared_->counters[2 * category + 1] = sent;
}

// The 64-bit counters are stored before the index. A fake that loads the new index therefore also
// loads these counters, never older ones.
void DaemonUnderTest::setLink(Category category, int32_t index, uint64_t received, uint64_t sent) {
    shared_->linkCounters[2 * category] = received;
    shared_->linkCounters[2 * category + 1] = sent;
    shared_->linkIndex[category] = index;
}

std::string DaemonUnderTest::serverPath() const {
    return root_.host(SERVER_SOCKET_PATH);
}

// Empty before any start and once the child has been reaped, because pid_ is then not positive.
std::string DaemonUnderTest::insideView(const std::string& hostPath) const {
    if (pid_ <= 0)
        return {};
    return "/proc/" + std::to_string(pid_) + "/root" + hostPath;
}

std::string DaemonUnderTest::output() const {
    const std::vector<uint8_t> bytes = root_.readFile(root_.path() + OUTPUT_FILE);
    return {bytes.begin(), bytes.end()};
}

// Flushing every stdio stream first keeps buffered test output from being written a second time by
// the child. The child never returns from runDaemonChild. exitStatus_ is cleared so that
// waitForExit reports this child only.
void DaemonUnderTest::startWithoutWaiting() {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0)
        runDaemonChild(root_.path(), shared_,
                       {stopSignalsBlocked_, tmpfsBytes_, realInterfaces_, bundleFolder_, endThroughExit_, timeZone_});
    pid_ = child;
    exitStatus_.reset();
}

// Restores the first daemon's pid and status, so running, waitForExit and the destructor keep
// tracking the first daemon. The caller must reap the returned pid itself.
pid_t DaemonUnderTest::startAnotherInstance() {
    const pid_t first = pid_;
    const std::optional<int> firstStatus = exitStatus_;
    startWithoutWaiting();
    const pid_t another = pid_;
    pid_ = first;
    exitStatus_ = firstStatus;
    return another;
}

// Polls until the socket accepts, the child ends, or REPLY_DEADLINE passes. isServing is checked
// before running(), so a daemon that binds and then exits still counts as started.
bool DaemonUnderTest::start() {
    startWithoutWaiting();
    const auto deadline = Clock::now() + REPLY_DEADLINE;
    while (Clock::now() < deadline) {
        if (isServing(serverPath()))
            return true;
        if (!running())
            return false;
        pause();
    }
    return false;
}

// Non-blocking reap: any result other than pid_ (0 while the child lives) counts as running. Once
// reaped, the status is kept and pid_ becomes -1, so later calls do not wait again.
bool DaemonUnderTest::running() {
    if (pid_ <= 0)
        return false;
    int status;
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended != pid_)
        return true;
    exitStatus_ = status;
    pid_ = -1;
    return false;
}

// Returns nullopt only when the deadline passes with the child alive. Without a child, it returns
// the last kept status at once, which may itself be empty.
std::optional<int> DaemonUnderTest::waitForExit(std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    while (running()) {
        if (Clock::now() >= end)
            return std::nullopt;
        pause();
    }
    return exitStatus_;
}

// The path is not unlinked first, so binding fails where a file already exists. On any failure fd_
// stays -1 and bound() is false.
BoundSocket::BoundSocket(std::string hostPath) : path_(std::move(hostPath)) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path_);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        fd_ = fd;
        return;
    }
    if (fd >= 0)
        close(fd);
}

// Only a socket that did bind removes its path, so a failed BoundSocket never deletes a file it
// did not create.
BoundSocket::~BoundSocket() {
    if (fd_ < 0)
        return;
    close(fd_);
    unlink(path_.c_str());
}

// The time left is recomputed before every poll, and poll errors, timeouts and failed recv calls
// all loop back until it runs out. A datagram longer than 65536 bytes is cut to that length.
std::optional<std::vector<uint8_t>> BoundSocket::receive(std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || fd_ < 0)
            return std::nullopt;
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(left)) <= 0)
            continue;
        std::vector<uint8_t> bytes(65536);
        const ssize_t received = recv(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
        if (received < 0)
            continue;
        bytes.resize(static_cast<size_t>(received));
        return bytes;
    }
}

// MSG_PEEK leaves the datagram queued. An empty datagram also counts, since recv then returns 0.
bool BoundSocket::hasQueuedDatagram() {
    char byte;
    return fd_ >= 0 && recv(fd_, &byte, sizeof byte, MSG_DONTWAIT | MSG_PEEK) >= 0;
}

// Four lowercase hex digits: client 0x0e0e gives "/tmp/.kvsktcl.0e0e" below the root.
std::string replyPath(const testing_support::TestRoot& root, uint16_t clientNumber) {
    char name[32];
    std::snprintf(name, sizeof name, "/tmp/.kvsktcl.%04x", clientNumber);
    return root.host(name);
}

bool sendDatagram(const std::string& serverPath, const void* bytes, size_t length) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A daemon that stopped reading must fail the test, not hang it.
    const timeval timeout{static_cast<time_t>(REPLY_DEADLINE.count() / 1000), 0};
    // The whole seconds of REPLY_DEADLINE: 15000 ms gives a 15-second send timeout.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const sockaddr_un address = addressOf(serverPath);
    ssize_t sent;
    // Retries only on EINTR. A timeout, any other error, or a short send returns false.
    do {
        sent = sendto(fd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (sent < 0 && errno == EINTR);
    close(fd);
    return sent == static_cast<ssize_t>(length);
}

bool sendRequest(const std::string& serverPath, uint16_t clientNumber, uint16_t command) {
    const ControlRequest request{clientNumber, command};
    return sendDatagram(serverPath, &request, sizeof request);
}

// The reply socket is bound before the request is sent, so the reply has somewhere to land. A
// reply that is not exactly sizeof(UsageSummary) counts as no answer. samplesAfter is read after
// the reply, so it includes every sample taken up to then.
Probe probe(DaemonUnderTest& daemon) {
    Probe result;
    BoundSocket client(replyPath(daemon.root(), PROBE_CLIENT));
    if (!client.bound() || !sendRequest(daemon.serverPath(), PROBE_CLIENT, CMD_GET_SUMMARY))
        return result;
    const auto reply = client.receive();
    if (!reply || reply->size() != sizeof(UsageSummary))
        return result;
    result.answered = true;
    std::memcpy(&result.summary, reply->data(), sizeof result.summary);
    result.samplesAfter = daemon.samples();
    return result;
}

// Both pipes are close-on-exec, and dup2 clears that flag on the copies. The program therefore
// keeps only its stdout and stderr ends.
Program::Program(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The extra variables replace inherited ones of the same name.
    const auto overridden = [&extraEnvironment](const char* variable) {
        for (const std::string& extra : extraEnvironment) {
            const size_t nameEnd = extra.find('=');
            if (std::strncmp(variable, extra.c_str(), nameEnd + 1) == 0)
                return true;
        }
        return false;
    };
    std::vector<char*> envp;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!overridden(*variable))
            envp.push_back(*variable);
    }
    for (const std::string& variable : extraEnvironment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    // argv[0] is used as a path as given; posix_spawn does not search PATH.
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends close here, so finish sees end of file once the program and its
    // children close theirs.
    close(outPipe[1]);
    close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
    if (failed != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + arguments[0]);
    }
}

Program::~Program() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    if (out_ >= 0)
        close(out_);
    if (err_ >= 0)
        close(err_);
}

// Drains both pipes until each reaches end of file or the deadline passes, so the program never
// stalls on a full pipe. It then reaps with WNOHANG until the same deadline. A read error other
// than EINTR closes that pipe just like end of file, and poll skips a descriptor already set to
// -1.
ProgramRun Program::finish(std::chrono::milliseconds deadline) {
    ProgramRun run;
    const auto end = Clock::now() + deadline;
    std::string* sinks[2] = {&run.out, &run.err};
    int* fds[2] = {&out_, &err_};
    while (*fds[0] >= 0 || *fds[1] >= 0) {
        if (Clock::now() >= end)
            break;
        pollfd waiting[2] = {{*fds[0], POLLIN, 0}, {*fds[1], POLLIN, 0}};
        if (poll(waiting, 2, 50) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (*fds[i] < 0 || waiting[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(*fds[i], buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(*fds[i]);
                *fds[i] = -1;
            }
        }
    }
    // finished stays false if the deadline passes first, and run.status keeps -1.
    while (pid_ > 0) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            run.finished = true;
            run.status = status;
            pid_ = -1;
        } else if (Clock::now() >= end) {
            break;  // the destructor kills it
        } else {
            pause();
        }
    }
    return run;
}

ProgramRun runProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment,
                      std::chrono::milliseconds deadline) {
    // Program's destructor kills and reaps the program if finish gave up at the deadline.
    Program program(arguments, extraEnvironment);
    return program.finish(deadline);
}

}  // namespace daemon_testing
