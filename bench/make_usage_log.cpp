// Writes a year-long usage log (see writeYearLongLog) into a folder, as the
// data folder of a daemon that is to start with it: FOLDER/00001.dat, and no
// summary cache, so that the daemon rebuilds its totals from the log.
// --slots 0 writes a log that holds a header alone.
//
//   make_usage_log FOLDER [--slots N]   (default 3000000 slots, about 48 MB)

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/data_folder.h"
#include "support/usage_log_builder.h"

int main(int argc, char** argv) {
    std::string folder;
    long slots = 3'000'000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--slots") == 0 && i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            slots = std::strtol(argv[++i], &end, 10);
            if (errno == 0 && end != argv[i] && *end == '\0' && slots >= 0 && slots <= 200'000'000)
                continue;
        } else if (folder.empty() && argv[i][0] != '-') {
            folder = argv[i];
            continue;
        }
        folder.clear();
        break;
    }
    if (folder.empty()) {
        std::fprintf(stderr, "usage: %s FOLDER [--slots N]\n", argv[0]);
        return 2;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::string path = folder + "/" + USAGE_LOG_NAME;
    const testing_support::YearLongLog log =
        testing_support::writeYearLongLog(path, static_cast<uint32_t>(slots), static_cast<int32_t>(std::time(nullptr)));
    if (!log.written) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("%s: %u slots (%u records, %u pairs), %.1f MB, %.0f days\n", path.c_str(), log.slots, log.records,
                log.pairs, (LOG_HEADER_SIZE + double{LOG_SLOT_SIZE} * log.slots) / 1e6,
                (log.lastTime - log.firstTime) / 86400.0);
    return 0;
}
