// Reaches into an open UsageLog to build states that only damage or a
// failing disk can make: a header that counts other slots than the file
// holds, a stream on which every write fails.
#pragma once

#include <cstdio>

#include "usagelog/usage_log.h"

struct UsageLogTestAccess {
    static FILE*& stream(UsageLog& log) { return log.logFile; }
    static UsageLogHeader& header(UsageLog& log) { return log.logHeader; }
};
