// kestrovectl: asks the running kestroved for its figures, reloads its
// settings or stops it over the control socket, and shows the usage log and
// summary cache it leaves in its data folder.
//
// Exit status: 0 done, 1 no answer or another failure, 2 wrong usage.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accounting/usage_summary.h"
#include "common/common.h"
#include "control_client.h"
#include "daemon/control_protocol.h"
#include "data_files.h"
#include "platform/platform.h"
#include "summary_format.h"
#include "usagelog/usage_log.h"

namespace {

void printUsage(FILE* to) {
    std::fprintf(to,
                 "usage: kestrovectl [--root DIR] [--timeout SECONDS] COMMAND\n"
                 "\n"
                 "commands:\n"
                 "  summary  ask the daemon for its usage summary and print it\n"
                 "  reload   ask the daemon to reload its settings and print the result\n"
                 "  stop     ask the daemon to stop and wait until its control socket is gone\n"
                 "  log      print the usage log %s/%s\n"
                 "  cache    print the summary cache %s/cache\n"
                 "\n"
                 "options:\n"
                 "  --root DIR         the phone's paths lie below DIR (a test or sandbox root)\n"
                 "  --timeout SECONDS  how long to wait for the daemon (default %g)\n",
                 DATA_FOLDER, USAGE_LOG_NAME, DATA_FOLDER, DEFAULT_TIMEOUT_SECONDS);
}

struct Options {
    std::string command;
    double timeoutSeconds = DEFAULT_TIMEOUT_SECONDS;
};

bool parseSeconds(const char* text, double& seconds) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(value > 0) || value > 86400)
        return false;
    seconds = value;
    return true;
}

// Fills `options` from the arguments; false (after a message) on wrong usage.
bool parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--root" && hasValue) {
            platform::setHostRoot(argv[++i]);
        } else if (argument == "--timeout" && hasValue) {
            if (!parseSeconds(argv[++i], options.timeoutSeconds)) {
                std::fprintf(stderr, "kestrovectl: --timeout wants a number of seconds above 0, not \"%s\"\n", argv[i]);
                return false;
            }
        } else if (!argument.empty() && argument[0] == '-') {
            std::fprintf(stderr, "kestrovectl: unknown option or missing value: %s\n", argv[i]);
            return false;
        } else if (options.command.empty()) {
            options.command = argument;
        } else {
            std::fprintf(stderr, "kestrovectl: only one command, please (got \"%s\" after \"%s\")\n", argv[i],
                         options.command.c_str());
            return false;
        }
    }
    if (options.command.empty()) {
        std::fprintf(stderr, "kestrovectl: no command given\n");
        return false;
    }
    return true;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "kestrovectl: %s\n", message.c_str());
    return EXIT_FAILED;
}

// Sends one request and waits for its reply of at most `limit` bytes.
bool ask(uint16_t command, const Options& options, size_t limit, std::vector<uint8_t>& reply, size_t& length,
         std::string& error) {
    ControlClient client;
    return client.open(error) && client.send(command, options.timeoutSeconds, error) &&
           client.receive(options.timeoutSeconds, limit, reply, length, error);
}

int commandSummary(const Options& options) {
    std::vector<uint8_t> reply;
    size_t length = 0;
    std::string error;
    // Room for more than a summary, so that an oversized reply is seen as such.
    if (!ask(CMD_GET_SUMMARY, options, 2 * sizeof(UsageSummary), reply, length, error))
        return fail(error);
    if (length != sizeof(UsageSummary))
        return fail("the reply is " + std::to_string(length) + " bytes long, not " +
                    std::to_string(sizeof(UsageSummary)));
    UsageSummary summary;
    std::memcpy(&summary, reply.data(), sizeof summary);
    if (summary.recordSize != SUMMARY_RECORD_SIZE || summary.version != SUMMARY_VERSION)
        return fail("the reply is not a summary record: record size " + std::to_string(summary.recordSize) +
                    ", version " + std::to_string(summary.version));
    std::fputs(formatSummary(summary).c_str(), stdout);
    return EXIT_OK;
}

int commandReload(const Options& options) {
    std::vector<uint8_t> reply;
    size_t length = 0;
    std::string error;
    if (!ask(CMD_RELOAD_SETTINGS, options, 64, reply, length, error))
        return fail(error);
    if (length != sizeof(int32_t))
        return fail("the reply is " + std::to_string(length) + " bytes long, not 4");
    int32_t result;
    std::memcpy(&result, reply.data(), sizeof result);
    std::printf("reload result %" PRId32 " (%s)\n", result, result == 0 ? "settings loaded" : "failed");
    return result == 0 ? EXIT_OK : EXIT_FAILED;
}

bool pathExists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

int commandStop(const Options& options) {
    std::string error;
    if (!sendWithoutReply(CMD_STOP, options.timeoutSeconds, error))
        return fail(error);
    // The daemon removes its socket when it leaves its loop; it then writes
    // the last usage to the log and saves the cache.
    const std::string path = serverSocketPath();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeoutSeconds);
    while (pathExists(path)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("stop sent, but the control socket " + path + " is still there");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("kestroved stopped\n");
    return EXIT_OK;
}

std::string dataFilePath(const char* name) {
    return platform::hostPath(DATA_FOLDER) + "/" + name;
}

int commandLog() {
    std::string error;
    return printUsageLog(dataFilePath(USAGE_LOG_NAME), error) ? EXIT_OK : fail(error);
}

int commandCache() {
    std::string error;
    return printSummaryCache(dataFilePath("cache"), error) ? EXIT_OK : fail(error);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        printUsage(stdout);
        return EXIT_OK;
    }
    Options options;
    if (!parseArguments(argc, argv, options)) {
        printUsage(stderr);
        return EXIT_USAGE;
    }
    installCleanupOnSignals();

    if (options.command == "summary")
        return commandSummary(options);
    if (options.command == "reload")
        return commandReload(options);
    if (options.command == "stop")
        return commandStop(options);
    if (options.command == "log")
        return commandLog();
    if (options.command == "cache")
        return commandCache();
    std::fprintf(stderr, "kestrovectl: unknown command \"%s\"\n", options.command.c_str());
    printUsage(stderr);
    return EXIT_USAGE;
}
