#include "usagelog/summary_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/data_folder.h"
#include "usagelog/log_records.h"

namespace {

// A state file holds at most its head and the latest state.
constexpr size_t STATE_FILE_MAX = sizeof(StateFileHeader) + sizeof(SavedState);

// Reads a state of one of the sizes it was written in from exactly `size`
// bytes; the fields an older state lacks read unknown. A cache trailer
// (`trailer`) was only ever written in the first two.
bool readState(const uint8_t* bytes, size_t size, SavedState& state, bool trailer) {
    state = unknownState();
    const bool olderSize = size == SAVED_STATE_FIRST_SIZE || size == SAVED_STATE_SECOND_SIZE;
    if (!olderSize && (trailer || size != sizeof state))
        return false;
    SavedState read = state;
    std::memcpy(&read, bytes, size);
    if (read.magic != SAVED_STATE_MAGIC || read.stateSize != size)
        return false;
    state = read;
    return true;
}

// The state of the file "state", where it belongs to `record`.
bool readStateFile(const std::vector<uint8_t>& file, const UsageSummary& record, SavedState& state) {
    StateFileHeader header;
    if (file.size() < sizeof header)
        return false;
    std::memcpy(&header, file.data(), sizeof header);
    if (header.magic != STATE_FILE_MAGIC || header.version != STATE_FILE_VERSION || header.fileSize != file.size() ||
        header.recordChecksum != recordChecksum(record))
        return false;
    return readState(file.data() + sizeof header, file.size() - sizeof header, state, false);
}

// The whole of the data folder's file `name`, up to `cap` bytes, where it
// is one of the daemon's own; empty otherwise.
std::vector<uint8_t> readOwnDataFile(const char* name, size_t cap) {
    std::vector<uint8_t> bytes;
    FILE* file = openDataFile(name, "rb");
    if (file == nullptr)
        return bytes;
    if (isOwnDataFile(file)) {
        bytes.resize(cap);
        bytes.resize(std::fread(bytes.data(), 1, cap, file));
    }
    static_cast<void>(std::fclose(file));  // read only: nothing to lose
    return bytes;
}

// Replaces the file `name` with `size` bytes of `data`, or else writes them
// over it in place (a full disk makes no new file, but the old file's
// blocks take as many bytes again); 0 when either got there.
int saveDataFile(const char* name, const void* data, size_t size) {
    if (replaceDataFile(name, data, size) == 0)
        return 0;
    return rewriteDataFile(name, data, size);
}

}  // namespace

uint64_t recordChecksum(const UsageSummary& record) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    uint64_t hash = 0xcbf29ce484222325;
    for (size_t i = 0; i < sizeof record; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3;
    }
    return hash;
}

SavedState unknownState() {
    SavedState state{};
    state.bootFirstSlot = BOOT_SLOT_UNKNOWN;
    state.logEntryCount = LOG_ENTRIES_UNKNOWN;
    state.zoneOffsetSeconds = ZONE_OFFSET_UNKNOWN;
    return state;
}

SavedCache decodeSavedCache(const std::vector<uint8_t>& cache, const std::vector<uint8_t>& state) {
    SavedCache saved;
    saved.fileSize = cache.size();
    if (cache.empty())
        return saved;
    std::memcpy(&saved.record, cache.data(), std::min(cache.size(), sizeof saved.record));
    if (cache.size() < sizeof saved.record)
        return saved;
    saved.recordRead = true;
    if (cache.size() > sizeof saved.record &&
        readState(cache.data() + sizeof saved.record, cache.size() - sizeof saved.record, saved.state, true)) {
        saved.stateOrigin = StateOrigin::cacheTrailer;
    } else if (readStateFile(state, saved.record, saved.state)) {
        saved.stateOrigin = StateOrigin::stateFile;
    }
    return saved;
}

SavedCache readSavedCache() {
    // One byte more than the largest cache an older daemon wrote: a longer
    // file holds no trailer of ours.
    constexpr size_t CACHE_READ_MAX = sizeof(UsageSummary) + SAVED_STATE_SECOND_SIZE + 1;
    return decodeSavedCache(readOwnDataFile(SUMMARY_CACHE_NAME, CACHE_READ_MAX),
                            readOwnDataFile(DAEMON_STATE_NAME, STATE_FILE_MAX + 1));
}

std::vector<CacheRefusal> judgeSummaryCache(const SavedCache& saved, const LogFacts& log) {
    std::vector<CacheRefusal> refusals;
    if (!saved.recordRead)
        refusals.push_back(CacheRefusal::shortFile);
    if (saved.record.recordSize != SUMMARY_RECORD_SIZE)
        refusals.push_back(CacheRefusal::recordSize);
    if (saved.record.version != SUMMARY_VERSION)
        refusals.push_back(CacheRefusal::version);
    if (!log.known)
        return refusals;
    // A log that had to be repaired was appended to by a run that never saved
    // its summary: the cache on disk predates usage that is already in the
    // log, and its counters would count that usage a second time.
    if (log.countRepaired)
        refusals.push_back(CacheRefusal::logRepaired);
    // A cache left over from an earlier save, where the last one could not
    // be written, has not seen the entries appended since: the log holds
    // more than it did. Fewer is a log cut or made anew, whose lost entries
    // the cache still counts.
    const uint32_t seen = saved.state.logEntryCount;
    if (seen != LOG_ENTRIES_UNKNOWN && log.entryCount > seen)
        refusals.push_back(CacheRefusal::logGrewSince);
    return refusals;
}

void writeSummaryCache(const UsageSummary& summary, size_t imageSize, const SavedState& state) {
    if (imageSize != sizeof summary) {
        // Not a record of this layout: the image alone, as it stands, and
        // no state, which could belong to no such record.
        if (replaceDataFile(SUMMARY_CACHE_NAME, &summary, imageSize) != 0)
            removeDataFile(SUMMARY_CACHE_NAME);
        removeDataFile(DAEMON_STATE_NAME);
        return;
    }
    if (saveDataFile(SUMMARY_CACHE_NAME, &summary, sizeof summary) != 0)
        return;
    struct {
        StateFileHeader header;
        SavedState state;
    } file{};
    static_assert(sizeof file == STATE_FILE_MAX);
    file.header = StateFileHeader{STATE_FILE_MAGIC, STATE_FILE_VERSION, sizeof file, 0, recordChecksum(summary)};
    file.state = state;
    file.state.magic = SAVED_STATE_MAGIC;
    file.state.stateSize = sizeof file.state;
    if (saveDataFile(DAEMON_STATE_NAME, &file, sizeof file) != 0)
        removeDataFile(DAEMON_STATE_NAME);
}
