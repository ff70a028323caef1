// Cost of one loadSettings with a typical settings file, in the XML and the
// binary format: the reload a CMD_RELOAD_SETTINGS asks for, with the billing
// day and limits unchanged (no rebuild), including the loading and unloading
// of the property-list library that each load makes in the daemon. Beside
// it, a bare open, read and close of the same file, for scale.
//
//   bench_settings XML-FILE BINARY-FILE [--iterations N]
//
// make_settings writes the two files. This program does not link the
// property-list library, so that it is loaded as in the daemon.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "usagelog/usage_log.h"

namespace {

std::vector<int64_t> timeLoads(UsageSummary& summary, const UsageLog& log, long iterations) {
    std::vector<int64_t> samples;
    for (long i = 0; i < iterations; ++i) {
        const int64_t start = bench::nowNs();
        if (loadSettings(&summary, log) != 0) {
            std::fprintf(stderr, "loadSettings failed\n");
            std::exit(1);
        }
        samples.push_back(bench::nowNs() - start);
    }
    return samples;
}

std::vector<int64_t> timeBareReads(const std::string& path, long iterations) {
    std::vector<int64_t> samples;
    char buffer[8192];
    for (long i = 0; i < iterations; ++i) {
        const int64_t start = bench::nowNs();
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
        close(fd);
        samples.push_back(bench::nowNs() - start);
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s XML-FILE BINARY-FILE [--iterations N]\n", argv[0]);
        return 2;
    }
    const std::string files[2] = {argv[1], argv[2]};
    argv[2] = argv[0];
    const bench::Options options = bench::parseOptions(argc - 2, argv + 2, 20'000);
    bench::PhoneRoot root;
    platform::setHostRoot(root.path());
    const std::string path = root.host(SETTINGS_PLIST_PATH);

    for (const bool binary : {false, true}) {
        std::filesystem::copy_file(files[binary ? 1 : 0], path, std::filesystem::copy_options::overwrite_existing);
        const auto size = std::filesystem::file_size(path);
        UsageSummary summary;
        initSummary(&summary, 15);
        const UsageLog log;           // never opened: the billing day stays, and no log is read
        loadSettings(&summary, log);  // the limits are in place: no later call changes anything
        std::printf("%s settings file, %ju bytes\n", binary ? "binary" : "XML", static_cast<uintmax_t>(size));
        const std::vector<int64_t> loads = timeLoads(summary, log, options.iterations);
        const std::vector<int64_t> reads = timeBareReads(path, options.iterations);
        bench::printTimes("loadSettings", loads);
        bench::printTimes("open + read + close", reads);
        bench::printRatio("loadSettings / bare read", bench::medianUs(loads) / bench::medianUs(reads), 0);
    }
    return 0;
}
