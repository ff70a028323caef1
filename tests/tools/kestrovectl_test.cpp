// kestrovectl against a daemon running below a test root, against a stand-in
// server played by the test, and with nobody answering.

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/control_protocol.h"
#include "daemon/daemon_harness.h"

namespace {

using namespace daemon_testing;

constexpr uint32_t GIB = 1u << 30;

// Ample for a program that answers in milliseconds on a slow machine.
constexpr std::chrono::milliseconds RUN_DEADLINE = 30s;

ProgramRun kestrovectl(const testing_support::TestRoot& root, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {KESTROVECTL_PATH, "--root", root.path()});
    return runProgram(arguments, {"TZ=UTC"}, RUN_DEADLINE);
}

// Runs of blanks made one, to compare lines without their column padding.
std::string squeezed(const std::string& line) {
    std::string out;
    for (const char c : line) {
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::vector<std::string> squeezedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(squeezed(line));
    return lines;
}

// The three lines under a period block's title in the summary output.
std::vector<std::string> block(const std::string& output, const std::string& title) {
    const std::vector<std::string> lines = squeezedLines(output);
    for (size_t i = 0; i + 3 < lines.size(); ++i) {
        if (lines[i] == title)
            return {lines[i + 1], lines[i + 2], lines[i + 3]};
    }
    return {};
}

bool hasLine(const std::string& output, const std::string& wanted) {
    for (const std::string& line : squeezedLines(output)) {
        if (line == wanted)
            return true;
    }
    return false;
}

// Client sockets ("/tmp/.kvsktcl.*") left below the root.
std::vector<std::string> clientSocketsLeft(const testing_support::TestRoot& root) {
    std::vector<std::string> left;
    DIR* folder = opendir(root.host("/tmp").c_str());
    if (folder == nullptr)
        return left;
    while (const dirent* entry = readdir(folder)) {
        if (std::strncmp(entry->d_name, ".kvsktcl.", 9) == 0)
            left.push_back(entry->d_name);
    }
    closedir(folder);
    return left;
}

void expectExit(const ProgramRun& run, int status) {
    ASSERT_TRUE(run.finished) << "still running at the deadline; output: " << run.out << run.err;
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), status) << "stdout: " << run.out << "\nstderr: " << run.err;
}

class KestrovectlDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.setCounters(wifi, 1'572'864, 2000);
        daemon.setCounters(gprs, GIB, 500);
        ASSERT_TRUE(daemon.start());
    }

    DaemonUnderTest daemon;
};

TEST_F(KestrovectlDaemonTest, SummaryPrintsTheFiguresOfTheCounters) {
    const ProgramRun run = kestrovectl(daemon.root(), {"summary"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_EQ(run.err, "");

    const std::vector<std::string> grown = {
        "wifi in 1.5 MiB (1572864 bytes) out 2.0 KiB (2000 bytes)",
        "cellular in 1.0 GiB (1073741824 bytes) out 500 B",
        "hotspot in 0 B out 0 B",
    };
    for (const char* title : {"since boot", "all time", "today", "this week", "billing period"})
        EXPECT_EQ(block(run.out, title), grown) << title;
    // The first sample wrote everything to the log at once.
    EXPECT_EQ(block(run.out, "pending (not yet logged)"),
              (std::vector<std::string>{"wifi in 0 B out 0 B", "cellular in 0 B out 0 B", "hotspot in 0 B out 0 B"}));
    EXPECT_TRUE(hasLine(run.out, "sample time 2023-11-14 22:13:20 UTC (1700000000)")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "log epoch 2023-11-14 19:26:40 UTC (1699990000)")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "last log wifi 2023-11-14 22:13:20 UTC (1700000000)")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "bill day 1")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "week start day Monday (1)")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "wifi limit none")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "cellular alerted no")) << run.out;

    EXPECT_EQ(daemon.samples(), 1u);
    EXPECT_EQ(clientSocketsLeft(daemon.root()), std::vector<std::string>{});
}

TEST_F(KestrovectlDaemonTest, ReloadPrintsTheResult) {
    const ProgramRun run = kestrovectl(daemon.root(), {"reload"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_TRUE(hasLine(run.out, "reload result 0 (settings loaded)")) << run.out;
    EXPECT_EQ(daemon.samples(), 0u);
}

TEST_F(KestrovectlDaemonTest, StopEndsTheDaemonAndTheFilesShowWhatItLeft) {
    const ProgramRun summary = kestrovectl(daemon.root(), {"summary"});
    ASSERT_NO_FATAL_FAILURE(expectExit(summary, 0));

    // Five more gibibytes less one byte of cellular traffic within the log
    // interval, at most 2^30 per sample (more would be discarded), one step
    // across the 32-bit wrap: the pending 5 * 2^30 - 1 bytes are 2^32 or more,
    // and the last sample writes them as a pair.
    for (const uint32_t received : {2 * GIB, 3 * GIB, 4 * GIB - 1, GIB - 1, 2 * GIB - 1}) {
        daemon.setTime(daemon.platform().now + 1);
        daemon.setCounters(gprs, received, 500);
        ASSERT_TRUE(probe(daemon).answered);
    }
    const ProgramRun before = kestrovectl(daemon.root(), {"summary"});
    ASSERT_NO_FATAL_FAILURE(expectExit(before, 0));

    const ProgramRun stop = kestrovectl(daemon.root(), {"stop"});
    ASSERT_NO_FATAL_FAILURE(expectExit(stop, 0));
    EXPECT_TRUE(hasLine(stop.out, "kestroved stopped"));
    const std::optional<int> status = daemon.waitForExit();
    ASSERT_TRUE(status.has_value()) << "the daemon did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;

    const ProgramRun log = kestrovectl(daemon.root(), {"log"});
    ASSERT_NO_FATAL_FAILURE(expectExit(log, 0));
    EXPECT_TRUE(hasLine(log.out, "entry count 4")) << log.out;
    EXPECT_TRUE(hasLine(log.out, "0 2023-11-14 22:13:20 UTC (1700000000) wifi in 1.5 MiB (1572864 bytes) out 2.0 KiB "
                                 "(2000 bytes)"))
        << log.out;
    EXPECT_TRUE(hasLine(log.out, "1 2023-11-14 22:13:20 UTC (1700000000) cellular in 1.0 GiB (1073741824 bytes) out "
                                 "500 B"))
        << log.out;
    EXPECT_TRUE(hasLine(log.out, "2 2023-11-14 22:13:25 UTC (1700000005) cellular in 5.0 GiB (5368709119 bytes) out 0 "
                                 "B (pair)"))
        << log.out;
    EXPECT_EQ(block(log.out, "totals of the whole records"),
              (std::vector<std::string>{"wifi in 1.5 MiB (1572864 bytes) out 2.0 KiB (2000 bytes)",
                                        "cellular in 6.0 GiB (6442450943 bytes) out 500 B", "hotspot in 0 B out 0 B"}));

    // The last sample only moved the pending cellular usage to the log.
    const ProgramRun cache = kestrovectl(daemon.root(), {"cache"});
    ASSERT_NO_FATAL_FAILURE(expectExit(cache, 0));
    EXPECT_EQ(block(cache.out, "all time"), block(before.out, "all time"));
    EXPECT_EQ(block(cache.out, "all time")[1], "cellular in 6.0 GiB (6442450943 bytes) out 500 B");
    EXPECT_EQ(block(before.out, "pending (not yet logged)")[1], "cellular in 5.0 GiB (5368709119 bytes) out 0 B");
    EXPECT_EQ(block(cache.out, "pending (not yet logged)")[1], "cellular in 0 B out 0 B");
    EXPECT_TRUE(hasLine(cache.out, "last log cellular 2023-11-14 22:13:25 UTC (1700000005)")) << cache.out;
}

// A stand-in server at the daemon's path, played by the test.
class StandInServer {
public:
    explicit StandInServer(const testing_support::TestRoot& root) : socket_(root.host(SERVER_SOCKET_PATH)) {}
    bool bound() const { return socket_.bound(); }
    std::optional<std::vector<uint8_t>> request() { return socket_.receive(RUN_DEADLINE); }

private:
    BoundSocket socket_;
};

uint16_t clientOf(const std::vector<uint8_t>& request) {
    ControlRequest fields{};
    std::memcpy(&fields, request.data(), std::min(request.size(), sizeof fields));
    return fields.clientNumber;
}

TEST(KestrovectlTest, ValidatesTheSummaryReply) {
    UsageSummary valid{};
    valid.recordSize = 400;
    valid.version = 16;
    valid.allTime.hotspotOut = 3 * GIB;
    UsageSummary otherVersion = valid;
    otherVersion.version = 15;
    const auto image = [](const UsageSummary& summary, size_t size) {
        std::vector<uint8_t> bytes(size, 0);
        std::memcpy(bytes.data(), &summary, std::min(size, sizeof summary));
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        int exitStatus;
    };
    const Case cases[] = {
        {"a valid summary", image(valid, 400), 0},
        {"one byte short", image(valid, 399), 1},
        {"one byte long", image(valid, 401), 1},
        {"version 15", image(otherVersion, 400), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TestRoot root;
        StandInServer server(root);
        ASSERT_TRUE(server.bound());
        Program program({KESTROVECTL_PATH, "--root", root.path(), "--timeout", "20", "summary"}, {"TZ=UTC"});

        const auto request = server.request();
        ASSERT_TRUE(request.has_value()) << "no request arrived";
        ASSERT_EQ(request->size(), 4u);
        EXPECT_EQ((*request)[2], CMD_GET_SUMMARY);
        EXPECT_EQ((*request)[3], 0);
        // The reply goes where the client number says, as the daemon sends it.
        const std::string reply = replyPath(root, clientOf(*request));
        struct stat status;
        ASSERT_EQ(lstat(reply.c_str(), &status), 0) << "no reply socket at " << reply;
        ASSERT_TRUE(S_ISSOCK(status.st_mode));
        ASSERT_TRUE(sendDatagram(reply, c.reply.data(), c.reply.size()));

        const ProgramRun run = program.finish(RUN_DEADLINE);
        ASSERT_NO_FATAL_FAILURE(expectExit(run, c.exitStatus));
        if (c.exitStatus == 0) {
            EXPECT_EQ(block(run.out, "all time"),
                      (std::vector<std::string>{"wifi in 0 B out 0 B", "cellular in 0 B out 0 B",
                                                "hotspot in 0 B out 3.0 GiB (3221225472 bytes)"}))
                << run.out;
        } else {
            EXPECT_NE(run.err, "");
        }
        EXPECT_EQ(clientSocketsLeft(root), std::vector<std::string>{});
    }
}

// A socket file at `path` that nobody receives on any more.
void leaveStaleSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

TEST(KestrovectlTest, SaysSoWithinItsTimeOutWhenNoDaemonAnswers) {
    enum class Server { none, stale, silent };
    struct Case {
        const char* what;
        Server server;
        const char* message;
    };
    const Case cases[] = {
        {"no server socket", Server::none, "kestroved is not running"},
        {"a socket file nobody receives on", Server::stale, "kestroved is not running"},
        {"a server that never replies", Server::silent, "kestroved did not answer within 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TestRoot root;
        std::optional<StandInServer> silent;
        if (c.server == Server::stale) {
            ASSERT_NO_FATAL_FAILURE(leaveStaleSocket(root.host(SERVER_SOCKET_PATH)));
        }
        if (c.server == Server::silent)
            silent.emplace(root);

        const ProgramRun run = kestrovectl(root, {"--timeout", "1", "summary"});
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(clientSocketsLeft(root), std::vector<std::string>{});
    }
}

TEST(KestrovectlTest, StopWithoutDaemonFails) {
    testing_support::TestRoot root;
    const ProgramRun run = kestrovectl(root, {"--timeout", "1", "stop"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
    EXPECT_NE(run.err.find("kestroved is not running"), std::string::npos) << run.err;
}

TEST(KestrovectlTest, InterruptRemovesTheReplySocket) {
    testing_support::TestRoot root;
    StandInServer server(root);
    ASSERT_TRUE(server.bound());
    Program program({KESTROVECTL_PATH, "--root", root.path(), "--timeout", "600", "summary"}, {});
    const auto request = server.request();
    ASSERT_TRUE(request.has_value());
    // The request is out, so the reply socket is bound and being waited on.
    EXPECT_EQ(clientSocketsLeft(root).size(), 1u);

    ASSERT_EQ(kill(program.pid(), SIGINT), 0);
    const ProgramRun run = program.finish(RUN_DEADLINE);
    ASSERT_TRUE(run.finished);
    EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
    EXPECT_EQ(clientSocketsLeft(root), std::vector<std::string>{});
}

TEST(KestrovectlTest, WrongUsageExitsWithTwo) {
    testing_support::TestRoot root;
    const std::vector<std::vector<std::string>> wrongs = {
        {},
        {"status"},
        {"summary", "stop"},
        {"--timeout", "soon", "summary"},
        {"--timeout", "0", "summary"},
        {"--frobnicate", "summary"},
        {"summary", "--timeout"},
    };
    for (const auto& arguments : wrongs) {
        std::string joined;
        for (const std::string& argument : arguments)
            joined += argument + " ";
        SCOPED_TRACE(joined);
        const ProgramRun run = kestrovectl(root, arguments);
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 2));
        EXPECT_NE(run.err.find("usage: kestrovectl"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
