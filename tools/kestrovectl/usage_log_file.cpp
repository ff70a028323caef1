/*
 * Opens a usage log for kestrovectl: open() rejects a file above the size cap before the shared
 * reader sees it, and readUsageLogFile opens and decodes a whole log in one call.
 */
#include "usage_log_file.h"
#include "common/data_folder.h"

#include "output_format.h"

std::string defaultUsageLogPath() {
    return dataFolderPath(USAGE_LOG_NAME);
}

bool UsageLogFile::open(const std::string& path, std::string& error) {
    if (!file_.open(path, error))
        return false;
    // The size is checked before UsageLogReader::open is called.
    if (file_.size() > USAGE_LOG_SIZE_CAP) {
        error = formatText("%s is larger than %zu bytes, more than such a file ever holds", path.c_str(),
                           USAGE_LOG_SIZE_CAP);
        return false;
    }
    return UsageLogReader::open(file_, error);
}

bool readUsageLogFile(const std::string& path, DecodedLog& log, std::string& error) {
    // Reset first, so a failed open leaves the caller an empty log rather than an earlier one.
    log = DecodedLog{};
    UsageLogFile file;
    if (!file.open(path, error))
        return false;
    return decodeWholeLog(file, log, error);
}
