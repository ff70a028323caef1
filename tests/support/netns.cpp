/*
 * Runs a test body inside a network namespace of its own. runInPrivateNetns forks a child, which
 * unshares its network namespace, turns IPv6 off there, drops the inherited netlink source, runs
 * the body, and reports the result only through its exit status. The parent polls for that status
 * for up to five minutes and turns it into a pass, a skip or a failure, with a close-on-exec pipe
 * carrying the skip reason back. The other helpers work inside such a namespace: they run
 * iproute2's ip and the frame generator, probe alternative-name support on lo, and read a link's
 * 64-bit byte counters with one RTM_GETLINK request.
 */
#include "support/netns.h"

#include <net/if.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "platform/interface_sources.h"
#include "platform/platform.h"

// Handed unchanged to every program spawned here.
extern char** environ;

namespace testing_support {

namespace {

// Exit statuses of the namespace child.
constexpr int CHILD_PASSED = 0;
constexpr int CHILD_FAILED = 1;
constexpr int CHILD_SKIPPED = 77;

// Generous: the child's work takes a second or two on an idle machine.
constexpr auto CHILD_DEADLINE = std::chrono::minutes(5);

// Descriptor on which the child writes why it skipped; -1 outside the child.
int skipReasonPipe = -1;

// _exit would drop buffered stdio, so both streams are flushed first. The test process's atexit
// handlers and static destructors never run in the child.
[[noreturn]] void endChild(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// Write errors are ignored: the exit status alone makes the parent skip, and the reason may arrive
// empty.
[[noreturn]] void skipChild(const std::string& reason) {
    if (skipReasonPipe >= 0) {
        const ssize_t ignored = write(skipReasonPipe, reason.data(), reason.size());
        (void)ignored;
    }
    endChild(CHILD_SKIPPED);
}

// Network sysctls under /proc/sys/net belong to the namespace of the
// process that opens them: this one, after unshare.
bool disableIpv6() {
    // Both "all" and "default" are written, which covers the namespace's current interfaces and
    // any made later.
    for (const char* path :
         {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
        const int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;  // a kernel without IPv6 makes no IPv6 traffic
            return false;
        }
        // Anything short of both bytes counts as a failure.
        const bool written = write(fd, "1\n", 2) == 2;
        close(fd);
        if (!written)
            return false;
    }
    return true;
}

// Returns the first executable candidate in this order, or empty when there is none.
std::string ipProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0)
            return path;
    }
    return {};
}

// Joins the arguments with single spaces for messages, without quoting.
std::string describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) {
        if (!text.empty())
            text += ' ';
        text += arg;
    }
    return text;
}

// Failing to make or prepare the namespace is a skip, not a failure. Exceptions become gtest
// failures so the exit status still reports them. HasFailure is checked before IsSkipped, so a
// body that fails and then skips counts as failed.
void runChild(const std::function<void()>& body) {
    if (unshare(CLONE_NEWNET) != 0)
        skipChild(std::string("cannot make a network namespace: ") + std::strerror(errno));
    if (!disableIpv6())
        skipChild(std::string("cannot disable IPv6 in the namespace: ") + std::strerror(errno));
    // A socket inherited from the parent still speaks for the parent's namespace.
    platform::closeNetlinkSource();
    try {
        body();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "exception in the namespace child: " << error.what();
    }
    if (::testing::Test::HasFailure())
        endChild(CHILD_FAILED);
    if (::testing::Test::IsSkipped())
        skipChild("skipped inside the namespace child");
    endChild(CHILD_PASSED);
}

// The IFLA_STATS64 attribute of one RTM_NEWLINK reply.
bool linkBytesOf(const nlmsghdr* message, LinkBytes& bytes) {
    if (message->nlmsg_type != RTM_NEWLINK || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return false;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    int length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *info));
    for (const rtattr* attr = IFLA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        if (attr->rta_type != IFLA_STATS64 || RTA_PAYLOAD(attr) < sizeof(rtnl_link_stats64))
            continue;
        rtnl_link_stats64 stats;
        std::memcpy(&stats, RTA_DATA(attr), sizeof stats);
        bytes.received = stats.rx_bytes;
        bytes.sent = stats.tx_bytes;
        return true;
    }
    return false;
}

}  // namespace

// Skips at once without root. Stdio is flushed before fork so the child does not print buffered
// output a second time.
void runInPrivateNetns(const std::function<void()>& body) {
    if (geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";

    int reasonPipe[2];
    ASSERT_EQ(pipe2(reasonPipe, O_CLOEXEC), 0) << std::strerror(errno);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << "fork: " << std::strerror(errno);
    if (child == 0) {
        close(reasonPipe[0]);
        skipReasonPipe = reasonPipe[1];
        runChild(body);
    }
    // With its own writer closed, the reads below end once the exited child's copy is gone.
    close(reasonPipe[1]);

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + CHILD_DEADLINE;
    pid_t waited;
    // Checks every 20 ms until the child ends or CHILD_DEADLINE passes.
    while ((waited = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waited == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        close(reasonPipe[0]);
        FAIL() << "the namespace child did not finish in time and was killed";
    }

    std::string reason;
    char buffer[256];
    ssize_t got;
    // The child has already ended, so this reads to end of file whatever it wrote, which is empty
    // unless it skipped.
    while ((got = read(reasonPipe[0], buffer, sizeof buffer)) > 0)
        reason.append(buffer, static_cast<size_t>(got));
    close(reasonPipe[0]);

    ASSERT_TRUE(WIFEXITED(status)) << "the namespace child died of signal " << WTERMSIG(status);
    // Every case leaves the function, because GTEST_SKIP and FAIL both return, so no case falls
    // into the next.
    switch (WEXITSTATUS(status)) {
    case CHILD_PASSED:
        return;
    case CHILD_SKIPPED:
        GTEST_SKIP() << reason;
    case CHILD_FAILED:
        FAIL() << "the namespace child failed: its failures are printed above";
    default:
        FAIL() << "the namespace child exited with status " << WEXITSTATUS(status);
    }
}

// Ends the calling process with the skip status even outside the namespace child. There
// skipReasonPipe is -1, so no reason is sent.
void skipInNamespaceChild(const std::string& reason) {
    skipChild(reason);
}

// Moves the calling process itself, with no fork. Failures are gtest failures rather than skips.
bool enterNewNetns() {
    if (unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
        return false;
    }
    if (!disableIpv6()) {
        ADD_FAILURE() << "cannot disable IPv6 in the new namespace: " << std::strerror(errno);
        return false;
    }
    return true;
}

// Only a first word of exactly "ip" is resolved; every other program must be given by path. Death
// by a signal or a nonzero exit is a failure, and the message shows the raw waitpid status.
bool runProgram(const std::vector<std::string>& argv) {
    std::vector<std::string> resolved = argv;
    if (!resolved.empty() && resolved[0] == "ip") {
        resolved[0] = ipProgram();
        if (resolved[0].empty()) {
            ADD_FAILURE() << "iproute2's ip is not installed (scripts/setup installs it)";
            return false;
        }
    }
    std::vector<char*> args;
    for (std::string& arg : resolved)
        args.push_back(arg.data());
    args.push_back(nullptr);

    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (error != 0) {
        ADD_FAILURE() << "cannot run " << describe(argv) << ": " << std::strerror(error);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << describe(argv) << " failed with status " << status;
        return false;
    }
    return true;
}

// mtu 0 keeps the default. The ends are configured one after the other and stop at the first
// failing command, so on false the pair may exist only partly set up.
bool addVethPair(const std::string& name, const std::string& peer, int mtu) {
    if (!runProgram({"ip", "link", "add", name, "type", "veth", "peer", "name", peer}))
        return false;
    for (const std::string& end : {name, peer}) {
        if (mtu != 0 && !runProgram({"ip", "link", "set", end, "mtu", std::to_string(mtu)}))
            return false;
        if (!runProgram({"ip", "link", "set", end, "up"}))
            return false;
    }
    return true;
}

bool addAltname(const std::string& name, const std::string& altname) {
    return runProgram({"ip", "link", "property", "add", "dev", name, "altname", altname});
}

bool deleteAltname(const std::string& name, const std::string& altname) {
    return runProgram({"ip", "link", "property", "del", "dev", name, "altname", altname});
}

// Returns empty when alternative names work, otherwise a reason to skip. It adds the probe name to
// lo, checks that the name finds lo's index, and removes it again whatever the check found.
std::string altnamesUnsupported() {
    const std::string ip = ipProgram();
    if (ip.empty())
        return "iproute2's ip is not installed (scripts/setup installs it)";
    // Loopback is in every namespace; its alternative name goes again below.
    const std::string probe = "kvaltprobe0";
    // Sends output to /dev/null. Returns the exit status, or -1 when the spawn fails or the
    // program dies from a signal.
    const auto quietly = [&ip](const char* verb, const std::string& altname) {
        std::vector<std::string> argv = {ip, "link", "property", verb, "dev", "lo", "altname", altname};
        std::vector<char*> args;
        for (std::string& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            return -1;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const int added = quietly("add", probe);
    if (added != 0)
        return "this kernel or iproute2 cannot give a link an alternative name (`ip link property add dev lo "
               "altname " +
               probe + "` exited with status " + std::to_string(added) +
               "; alternative names need kernel 5.5 and iproute2 5.5)";
    // if_nametoindex gives 0 for an unknown name, so the match holds only if the probe name
    // resolves to lo's own index.
    const bool found = if_nametoindex(probe.c_str()) == if_nametoindex("lo");
    quietly("del", probe);
    if (!found)
        return "the kernel accepted an alternative name for lo but does not find lo by it";
    return {};
}

// The frame generator takes the interface, then the frame count and size list as options.
bool sendFrames(const std::string& interface, unsigned long frames, const std::string& sizes) {
    return runProgram({FRAMEGEN_PATH, interface, "--frames", std::to_string(frames), "--sizes", sizes});
}

// One RTM_GETLINK naming the index, without NLM_F_DUMP, asks for that single link. One reply of up
// to 16384 bytes is scanned for the first RTM_NEWLINK carrying IFLA_STATS64. Returns false for an
// unknown name, a socket or send failure, or no such attribute.
bool readLinkBytes(const std::string& name, LinkBytes& bytes) {
    const unsigned int index = if_nametoindex(name.c_str());
    if (index == 0)
        return false;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = static_cast<int>(index);
    // Aligned so the buffer can be read through nlmsghdr pointers.
    alignas(nlmsghdr) char reply[16384];
    bool found = false;
    if (send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        const ssize_t received = recv(fd, reply, sizeof reply, 0);
        int remaining = received > 0 ? static_cast<int>(received) : 0;
        for (const auto* message = reinterpret_cast<const nlmsghdr*>(reply); !found && NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining))
            found = linkBytesOf(message, bytes);
    }
    close(fd);
    return found;
}

}  // namespace testing_support
