// Helpers of the desktop alert's tests: child processes, temporary folders
// and variables, a bundle that holds an alert program, and private D-Bus
// buses with a test's service on them.

#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

extern char** environ;

namespace alerttest {

using Clock = std::chrono::steady_clock;

// Only against hanging forever: nothing here is expected to take long.
constexpr auto DEADLINE = std::chrono::seconds(20);

template <typename Condition>
bool eventually(Condition condition) {
    const auto end = Clock::now() + DEADLINE;
    while (!condition()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Starts a program with its standard output going to `out` (or /dev/null),
// and its standard error to the file `errorLog` when one is named.
inline pid_t spawnProgram(const std::vector<std::string>& arguments, int out = -1, const std::string& errorLog = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!errorLog.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
    return pid;
}

inline int waitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A child process that is ended and collected with the object.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(SIGTERM); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void adopt(pid_t pid) { pid_ = pid; }
    void stop(int signal) {
        if (pid_ <= 0)
            return;
        kill(pid_, signal);
        waitForExit(pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Starts a program and waits for the first line it prints.
inline std::string startAndReadLine(ChildProcess& child, const std::vector<std::string>& arguments,
                                    const std::string& errorLog = {}) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    try {
        child.adopt(spawnProgram(arguments, ends[1], errorLog));
    } catch (...) {
        close(ends[0]);
        close(ends[1]);
        throw;
    }
    close(ends[1]);
    std::string line;
    const auto end = Clock::now() + DEADLINE;
    while (line.find('\n') == std::string::npos && Clock::now() < end) {
        pollfd input{ends[0], POLLIN, 0};
        if (poll(&input, 1, 100) <= 0)
            continue;
        char buffer[256];
        const ssize_t count = read(ends[0], buffer, sizeof buffer);
        if (count <= 0)
            break;
        line.append(buffer, static_cast<size_t>(count));
    }
    close(ends[0]);
    return line.substr(0, line.find('\n'));
}

class TemporaryFolder {
public:
    TemporaryFolder() {
        char pattern[] = "/tmp/kva.XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or with null removes) an environment variable for the life of the
// object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* previous = std::getenv(name))
            previous_ = previous;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (previous_)
            setenv(name_.c_str(), previous_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// How a bundle holds its alert program.
enum class Holding { link, copy };

// A bundle folder (mode 0700, like a bundle only its group may search) whose
// alert program is a link to, or a copy of, `program` (none when empty), in
// force as the platform's bundle for the life of the object. The alert
// program started from it finds the daemon's socket, the journal, the hook
// folder and its record below the bundle folder (where there are none), not
// at the system's paths.
class Bundle {
public:
    explicit Bundle(const std::string& program, Holding holding = Holding::link)
        : testRoot_("KESTROVE_TEST_ROOT", folder_.path().c_str()) {
        const std::string inBundle = folder_.file(platform::ALERT_PROGRAM_NAME);
        if (!program.empty() && holding == Holding::link)
            std::filesystem::create_symlink(program, inBundle);
        if (!program.empty() && holding == Holding::copy)
            std::filesystem::copy_file(program, inBundle);
        platform::Overrides overrides;
        overrides.bundleFolder = [path = folder_.path()] { return path; };
        platform::setOverrides(std::move(overrides));
    }
    ~Bundle() { platform::setOverrides({}); }
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

    std::string file(const std::string& name) const { return folder_.file(name); }

private:
    TemporaryFolder folder_;
    ScopedVariable testRoot_;
};

// Every ended child of this process has been collected.
inline bool noZombieChild() {
    return waitpid(-1, nullptr, WNOHANG) <= 0;
}

inline bool processGone(const std::string& pid) {
    return access(("/proc/" + pid).c_str(), F_OK) != 0;
}

// Orphaned descendants of this process become its children for the life of
// the object, so that their end can be collected here.
class ScopedSubreaper {
public:
    ScopedSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~ScopedSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    ScopedSubreaper(const ScopedSubreaper&) = delete;
    ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;
};

// The configuration of a private bus of the given type ("session" or
// "system") that listens on `socket` and lets every client that it accepts
// own any name and call anyone.
inline std::string busConfig(const std::string& type, const std::string& socket) {
    return "<busconfig>\n"
           "  <type>" +
           type +
           "</type>\n"
           "  <listen>unix:path=" +
           socket +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// Starts a private bus of `type` (busConfig) as `bus`, listening on
// `socket`, its configuration written to `config` and its complaints (a
// root without the right to raise its descriptor limit) to `log`; the
// address it prints, empty when it did not start.
inline std::string startPrivateBus(ChildProcess& bus, const std::string& type, const std::string& socket,
                                   const std::string& config, const std::string& log) {
    std::ofstream(config) << busConfig(type, socket);
    return startAndReadLine(bus, {"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"},
                            log);
}

// A number recorded under `key` in one JSON line.
inline long recordedNumber(const std::string& line, const std::string& key) {
    const std::string label = "\"" + key + "\": ";
    const size_t at = line.find(label);
    return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + label.size(), nullptr, 10);
}

// The lines of a record file that carry `"method": "<method>"`.
inline std::vector<std::string> recordedCalls(const std::string& record, const std::string& method) {
    std::vector<std::string> calls;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);)
        if (line.find("\"method\": \"" + method + "\"") != std::string::npos)
            calls.push_back(line);
    return calls;
}

}  // namespace alerttest
