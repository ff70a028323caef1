// Files that kestrovectl writes for people or programs to open: a chart, a
// page, the metrics for a collector.
#pragma once

#include <string>

// Replaces `path` with `text` as a whole: written and synced beside it under
// a temporary name, then renamed over it, so that a reader sees the old file
// or the new one and never a part. The file gets the mode an ordinary new
// file gets under the umask. On failure nothing is left beside `path`, the
// old file stays, and `error` says why.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error);
