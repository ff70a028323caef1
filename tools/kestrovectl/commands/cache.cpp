// cache [--json] [FILE]: the summary cache, whether start-up would take it,
// and its whole record.

#include "commands/cache.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "common/data_folder.h"
#include "data_files.h"
#include "summary_format.h"

int showSummaryCache(const std::string& path, bool json, const ToolOptions& options) {
    // An empty path means the data folder's cache; the path chosen here is the one both outputs
    // print.
    const std::string file = path.empty() ? dataFolderPath(SUMMARY_CACHE_NAME) : path;
    SummaryCacheFile cache;
    std::string error;
    // A missing file, or one that is no summary cache, ends here with fail's status, before
    // anything reaches stdout.
    if (!readSummaryCache(file, cache, error))
        return fail(error);
    std::string text;
    if (json) {
        const nlohmann::json object = {
            {"path", file},
            {"fileSize", cache.saved.fileSize},
            {"accepted", cache.accepted},
            {"rejectedFor", cache.rejections},
            {"record", summaryJson(cache.saved.record)},
        };
        // dump(2) indents by two and ends without a newline, so one is added.
        text = object.dump(2) + "\n";
    } else {
        text = "summary cache  " + file + "\n";
        text += "file size      " + formatSize(cache.saved.fileSize, options) + "\n";
        if (cache.accepted) {
            text += "accepted       yes: the daemon starts from this record\n";
        } else {
            text += "accepted       no: the daemon rebuilds the summary from the usage log instead\n";
            // The reasons appear only for a rejected cache, each set under the value column of the
            // lines above.
            for (const std::string& reason : cache.rejections)
                text += "               " + reason + "\n";
        }
        text += "\n" + formatSummaryFull(cache.saved.record, options);
    }
    // The whole text is built first and written with one fputs.
    std::fputs(text.c_str(), stdout);
    return EXIT_OK;
}

namespace {

int runCache(const Invocation& invocation) {
    return showSummaryCache(invocation.firstOperand(), invocation.has("--json"), invocation.options);
}

}  // namespace

// At most one FILE operand is declared, so a second one is a usage error before runCache is
// reached.
const Command CACHE_COMMAND = {
    .name = "cache",
    .synopsis = "[--json] [FILE]",
    .summary = "decode the summary cache",
    .help = "Decodes a summary cache (default: the data folder's cache) and says whether\n"
            "the daemon would accept it at start-up.\n"
            "\n"
            "  --json   the same as one JSON object\n",
    .options = JSON_OPTION,
    .operand = "FILE",
    .maxOperands = 1,
    .run = runCache,
};
