// Expectations about a whole daemon's end, shared by the whole-daemon tests.
#pragma once

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "accounting/usage_summary.h"
#include "common/control_protocol.h"
#include "support/daemon_harness.h"
#include "usagelog/summary_cache.h"

namespace daemon_testing {

// The daemon's cache file: the record, then the daemon's own trailer.
inline constexpr size_t CACHE_FILE_SIZE = sizeof(UsageSummary) + sizeof(SummaryCacheTrailer);

// The record at the start of a cache file, as the front end reads it.
inline std::vector<uint8_t> recordOf(const std::vector<uint8_t>& cache) {
    return {cache.begin(), cache.begin() + static_cast<long>(std::min(cache.size(), sizeof(UsageSummary)))};
}

// The daemon ends by itself, with exit status 0.
inline void expectCleanExit(DaemonUnderTest& daemon) {
    const std::optional<int> status = daemon.waitForExit();
    ASSERT_TRUE(status.has_value()) << "the daemon did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// A CMD_STOP, then a clean end.
inline void stopCleanly(DaemonUnderTest& daemon) {
    ASSERT_TRUE(sendRequest(daemon.serverPath(), 0, CMD_STOP));
    ASSERT_NO_FATAL_FAILURE(expectCleanExit(daemon));
}

}  // namespace daemon_testing
