// Expectations about a whole daemon's end, shared by the whole-daemon tests.
#pragma once

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "accounting/usage_summary.h"
#include "common/control_protocol.h"
#include "support/daemon_harness.h"
#include "usagelog/summary_cache.h"

namespace daemon_testing {

// The daemon's cache file: the record alone.
inline constexpr size_t CACHE_FILE_SIZE = sizeof(UsageSummary);

// The daemon's state file: its head, then the state.
inline constexpr size_t STATE_FILE_SIZE = sizeof(StateFileHeader) + sizeof(SavedState);

// The state held by a state file as the daemon saves it, whatever record it
// belongs to; all zero for a file of another size.
inline SavedState stateIn(const std::vector<uint8_t>& file) {
    SavedState state{};
    if (file.size() == STATE_FILE_SIZE)
        std::memcpy(&state, file.data() + sizeof(StateFileHeader), sizeof state);
    return state;
}

// The state of a state file as an older daemon saved it behind the record
// in its cache: the first SAVED_STATE_SECOND_SIZE bytes, in that form.
inline std::vector<uint8_t> trailerOf(const std::vector<uint8_t>& stateFile) {
    SavedState state = stateIn(stateFile);
    state.stateSize = SAVED_STATE_SECOND_SIZE;
    std::vector<uint8_t> trailer(SAVED_STATE_SECOND_SIZE);
    std::memcpy(trailer.data(), &state, trailer.size());
    return trailer;
}

// A state file holding the first `stateSize` bytes of `state`, in that
// form, bound to the record of `cache`.
inline std::vector<uint8_t> stateFileFor(const std::vector<uint8_t>& cache, SavedState state,
                                         uint32_t stateSize = sizeof(SavedState)) {
    UsageSummary record{};
    std::memcpy(&record, cache.data(), std::min(cache.size(), sizeof record));
    state.stateSize = stateSize;
    const StateFileHeader header{STATE_FILE_MAGIC, STATE_FILE_VERSION,
                                 static_cast<uint32_t>(sizeof(StateFileHeader) + stateSize), 0, recordChecksum(record)};
    std::vector<uint8_t> file(sizeof header + stateSize);
    std::memcpy(file.data(), &header, sizeof header);
    std::memcpy(file.data() + sizeof header, &state, stateSize);
    return file;
}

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
