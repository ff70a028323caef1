// How long the daemon takes from its start to the first answered request
// when a year-long usage log lies in its data folder:
//   (a) with a valid summary cache beside the log, which start-up loads,
//   (b) without a cache, so that start-up rebuilds the totals from the log,
// both against
//   (c) the same start with a log that holds a header alone and no cache
//       (the first start on a new phone: the rebuild finds no entries).
//
// Each start forks a child that runs runDaemon() below a temporary phone
// root (platform::setHostRoot), with the real interface source, clock and
// boot time. The parent, bound at the reply path of client 0001 beforehand,
// sends CMD_GET_SUMMARY to the server socket as soon as a send there is
// accepted (trying every 20 us) and takes the time from just before the fork
// to the 400-byte reply. Then it stops the daemon with SIGTERM and waits for
// it; the clean shutdown saves the cache and appends little or nothing to
// the log. The three variants take turns, each round in the next of the six
// orders, so that each follows each of the others as often as the third.
//
// Before every start the data folder is put back as the variant wants it.
// A run only appends slots to the log, rewrites its header and replaces the
// cache, so cutting the log back to its length and writing its header back
// restores it byte for byte without rewriting 48 MB. The cache of (a) comes
// from one clean run on the log beforehand; (a) and (b) see the very same
// log.
//
//   bench_startup [--iterations N]   N starts of each variant (default 30)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "accounting/usage_summary.h"
#include "bench_support.h"
#include "common/common.h"
#include "common/control_protocol.h"
#include "common/data_folder.h"
#include "daemon/daemon.h"
#include "platform/platform.h"
#include "support/usage_log_builder.h"
#include "usagelog/rebuild_path.h"
#include "usagelog/usage_log.h"

namespace {

constexpr uint32_t LOG_SLOTS = 3'000'000;
constexpr uint16_t CLIENT_NUMBER = 0x0001;
constexpr const char* OUTPUT_FILE = "/daemon.out";
constexpr int SECONDS_TO_ANSWER = 30;
// The orders of the variants in successive rounds.
constexpr int ORDERS[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};

std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool writeFile(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// One phone root with its data folder as a variant starts from.
struct Layout {
    bench::PhoneRoot root;
    std::string log;
    std::string cache;
    std::string state;
    std::vector<char> header;      // the log's header as it is to be
    off_t size = 0;                // the log's length as it is to be
    std::vector<char> cacheBytes;  // the cache to put back
    std::vector<char> stateBytes;  // and the daemon's state saved with it

    Layout()
        : log(root.host(DATA_FOLDER) + "/" + USAGE_LOG_NAME), cache(root.host(DATA_FOLDER) + "/" + SUMMARY_CACHE_NAME),
          state(root.host(DATA_FOLDER) + "/" + DAEMON_STATE_NAME) {
        std::filesystem::create_directories(root.host(DATA_FOLDER));
    }

    // Takes the log (and the cache with the daemon's state, when keepCache)
    // as they stand now as the files to restore.
    bool remember(bool keepCache) {
        std::error_code error;
        size = static_cast<off_t>(std::filesystem::file_size(log, error));
        header.assign(LOG_HEADER_SIZE, 0);
        const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
        const bool read = fd >= 0 && pread(fd, header.data(), header.size(), 0) == LOG_HEADER_SIZE;
        if (fd >= 0)
            close(fd);
        cacheBytes = keepCache ? readFile(cache) : std::vector<char>{};
        stateBytes = keepCache ? readFile(state) : std::vector<char>{};
        return !error && read && size >= static_cast<off_t>(LOG_HEADER_SIZE) &&
               (!keepCache || cacheBytes.size() == SUMMARY_RECORD_SIZE);
    }

    // Puts the log back, and the remembered cache and state or none.
    bool restore(bool withCache) const {
        const int fd = open(log.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = ftruncate(fd, size) == 0 &&
                  pwrite(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
        ok = close(fd) == 0 && ok;
        if (!withCache || cacheBytes.empty())
            return ok && (unlink(cache.c_str()) == 0 || errno == ENOENT) &&
                   (unlink(state.c_str()) == 0 || errno == ENOENT);
        return ok && writeFile(cache, cacheBytes) && writeFile(state, stateBytes);
    }
};

struct Start {
    int64_t took = -1;  // fork to reply, -1 when there was none
    UsageSummary served{};
    bool rebuildFailed = false;  // the daemon said so on its output
};

void drain(int client) {
    char bytes[512];
    while (recv(client, bytes, sizeof bytes, MSG_DONTWAIT) >= 0) {
    }
}

// Waits for a child to end; kills it after the deadline.
void reap(pid_t child, int seconds) {
    const int64_t deadline = bench::nowNs() + int64_t{seconds} * 1'000'000'000;
    while (bench::nowNs() < deadline) {
        if (waitpid(child, nullptr, WNOHANG) == child)
            return;
        usleep(1000);
    }
    std::fprintf(stderr, "daemon %d did not stop; killing it\n", static_cast<int>(child));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// One daemon start below the root, up to its reply to CMD_GET_SUMMARY; then
// a clean stop.
Start startOnce(const bench::PhoneRoot& root, int client) {
    Start result;
    const sockaddr_un server = bench::addressOf(root.host(SERVER_SOCKET_PATH));
    const ControlRequest request{CLIENT_NUMBER, CMD_GET_SUMMARY};
    drain(client);
    // The child makes its output file anew: cutting the last run's file down
    // is not the daemon's work.
    unlink((root.path() + OUTPUT_FILE).c_str());
    static_cast<void>(std::fflush(nullptr));

    const int64_t start = bench::nowNs();
    const pid_t daemon = fork();
    if (daemon == 0) {
        close(client);
        const int out = open((root.path() + OUTPUT_FILE).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            close(out);
        }
        platform::setHostRoot(root.path());
        _exit(runDaemon());
    }
    if (daemon < 0) {
        std::perror("fork");
        return result;
    }

    const int64_t deadline = start + int64_t{SECONDS_TO_ANSWER} * 1'000'000'000;
    bool sent = false;
    while (!sent && bench::nowNs() < deadline) {
        sent = sendto(client, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) ==
               static_cast<ssize_t>(sizeof request);
        if (!sent) {
            if (waitpid(daemon, nullptr, WNOHANG) == daemon)
                return result;  // ended before serving
            const timespec pause{0, 20'000};
            nanosleep(&pause, nullptr);
        }
    }
    pollfd waiting{client, POLLIN, 0};
    const auto left = static_cast<int>((deadline - bench::nowNs()) / 1'000'000);
    if (sent && left > 0 && poll(&waiting, 1, left) == 1) {
        unsigned char reply[SUMMARY_RECORD_SIZE + 64];
        const ssize_t received = recv(client, reply, sizeof reply, MSG_DONTWAIT);
        const int64_t took = bench::nowNs() - start;
        if (received == static_cast<ssize_t>(SUMMARY_RECORD_SIZE)) {
            result.took = took;
            std::memcpy(&result.served, reply, sizeof result.served);
        }
    }

    kill(daemon, SIGTERM);
    reap(daemon, 60);
    const std::vector<char> output = readFile(root.path() + OUTPUT_FILE);
    result.rebuildFailed = std::string(output.begin(), output.end()).find("rebuild failed!") != std::string::npos;
    return result;
}

bool servesLog(const UsageSummary& served, const testing_support::YearLongLog& log) {
    UsageSummary copy = served;  // receivedOf and sentOf take a record they may change
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        if (receivedOf(copy.allTime, category) != log.received[category] ||
            sentOf(copy.allTime, category) != log.sent[category])
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const long iterations = bench::parseOptions(argc, argv, 30).iterations;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();

    Layout big;
    Layout empty;
    const auto now = static_cast<int32_t>(std::time(nullptr));
    const testing_support::YearLongLog log = testing_support::writeYearLongLog(big.log, LOG_SLOTS, now);
    const testing_support::YearLongLog none = testing_support::writeYearLongLog(empty.log, 0, now);
    if (!log.written || !none.written || !bench::readWholeFile(big.log)) {
        std::printf("start-up: cannot write the logs below %s and %s\n", big.root.path().c_str(),
                    empty.root.path().c_str());
        return 1;
    }

    // The client's reply path is the same name below either root; one socket
    // per root, bound for the whole run.
    int clients[2];
    const bench::PhoneRoot* roots[2] = {&big.root, &empty.root};
    for (int i = 0; i < 2; ++i) {
        const std::string path = roots[i]->host(clientSocketPath(CLIENT_NUMBER).text);
        const sockaddr_un address = bench::addressOf(path);
        clients[i] = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (clients[i] < 0 || bind(clients[i], reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::perror("bind");
            return 1;
        }
    }

    // One clean run on the big log leaves the cache that (a) loads.
    const Start preparing = startOnce(big.root, clients[0]);
    if (preparing.took < 0 || !big.remember(true) || !empty.remember(false)) {
        std::printf("start-up: the preparing run below %s did not answer or left no cache\n", big.root.path().c_str());
        return 1;
    }

    const char* const LABELS[3] = {"(a) year-long log, valid cache", "(b) year-long log, rebuild",
                                   "(c) header-only log"};
    std::vector<int64_t> times[3];
    int unanswered[3] = {};
    int rebuildFailures[3] = {};
    int wrongTotals[2] = {};
    int restoreFailures = 0;
    for (long i = -1; i < iterations; ++i) {  // round -1 warms up
        for (int turn = 0; turn < 3; ++turn) {
            const int variant = ORDERS[(i < 0 ? 0 : i) % 6][turn];
            const Layout& layout = variant == 2 ? empty : big;
            restoreFailures += !layout.restore(variant == 0);
            const Start run = startOnce(layout.root, clients[variant == 2 ? 1 : 0]);
            if (i < 0)
                continue;
            if (run.took < 0) {
                ++unanswered[variant];
                continue;
            }
            times[variant].push_back(run.took);
            rebuildFailures[variant] += run.rebuildFailed;
            if (variant < 2)
                wrongTotals[variant] += !servesLog(run.served, log);
        }
    }
    for (const int client : clients)
        close(client);

    std::printf("start-up to the first answered CMD_GET_SUMMARY: runDaemon() in a forked child, real interfaces, "
                "TZ=%s\n",
                std::getenv("TZ"));
    std::printf("  usage log of %u slots (%u records, %u pairs), %.1f MB, in the page cache\n", log.slots, log.records,
                log.pairs, (LOG_HEADER_SIZE + double{LOG_SLOT_SIZE} * log.slots) / 1e6);
    std::printf("  the daemon's rebuild path on this processor: %s\n", rebuildPathName(chosenRebuildPath()));
    for (int variant = 0; variant < 3; ++variant) {
        bench::printTimes(LABELS[variant], times[variant]);
        if (unanswered[variant] != 0)
            std::printf("    %d starts without an answer\n", unanswered[variant]);
    }
    std::printf("  \"rebuild failed!\" printed             (a) %d, (b) %d, (c) %d of %ld starts each\n",
                rebuildFailures[0], rebuildFailures[1], rebuildFailures[2], iterations);
    std::printf("  served totals unlike the log's      (a) %d, (b) %d\n", wrongTotals[0], wrongTotals[1]);
    if (restoreFailures != 0)
        std::printf("  %d data folders could not be put back\n", restoreFailures);
    const double baseline = bench::medianUs(times[2]);
    std::printf("  %-34s %.2f us / %.2f us\n", "extra over (c): (a) / (b)", bench::medianUs(times[0]) - baseline,
                bench::medianUs(times[1]) - baseline);
    bench::printRatio("(a) cache / (c) header-only", bench::medianUs(times[0]) / baseline, 0);
    bench::printRatio("(b) rebuild / (c) header-only", bench::medianUs(times[1]) / baseline, 0);
    const bool ok = restoreFailures == 0 && unanswered[0] + unanswered[1] + unanswered[2] == 0;
    return ok ? 0 : 1;
}
