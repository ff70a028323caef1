// Files that kestrovectl writes for others to read (a chart, the metrics
// for a collector): replaced whole, so that a reader sees the old text or
// the new one, never a part.
#pragma once

#include <string>

// Replaces `path` with `text` as a whole: written beside it under a
// temporary name ("<path>.XXXXXX"), flushed to the disk, then renamed over
// it. The file's mode is 0666 less the umask. False with `error` set, and
// nothing left behind, when it cannot be written.
bool writeAtomically(const std::string& path, const std::string& text, std::string& error);
