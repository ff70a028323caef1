#include "usagelog/usage_log.h"
#include "common/data_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/common.h"
#include "platform/platform.h"
#include "usagelog/log_reader.h"

namespace {

// The unit in which the log's disk space is reserved ahead: a page of the
// page cache, the block of tmpfs and of most disk file systems.
constexpr int64_t RESERVE_UNIT = 4096;

off_t slotOffset(uint32_t slot) {
    return static_cast<off_t>(LOG_HEADER_SIZE) + static_cast<off_t>(LOG_SLOT_SIZE) * static_cast<off_t>(slot);
}

uint32_t lowWord(uint64_t count) {
    return static_cast<uint32_t>(count);
}

uint32_t highWord(uint64_t count) {
    return static_cast<uint32_t>(count >> 32);
}

UsageLogEntry makeEntry(int32_t time, uint32_t flags, uint32_t word0, uint32_t word1) {
    UsageLogEntry entry{};
    entry.time = time;
    entry.flags = static_cast<uint16_t>(flags);
    entry.word0 = word0;
    entry.word1 = word1;
    return entry;
}

}  // namespace

UsageLog::~UsageLog() {
    closeLogStream();
}

void UsageLog::startNewHeader() {
    std::memset(&logHeader, 0, sizeof logHeader);
    logHeader.headerSize = LOG_HEADER_SIZE;
    logHeader.version = LOG_VERSION;
    logHeader.entryCount = 0;
    logHeader.epoch = bootTime();
}

// Reads the header as it stands on disk into logHeader, or leaves a cleared
// image when there is none or the file is not the daemon's own. Returns how
// many bytes the file gave (0 for no file or an empty one); `found` says
// what stands at the log's name.
size_t UsageLog::readStoredHeader(StoredLog& found) {
    std::memset(&logHeader, 0, sizeof logHeader);
    found = StoredLog::none;
    // A symbolic link, FIFO or folder at the name is never opened: it is set
    // aside as a file that is not the daemon's own would be.
    if (dataEntryAt(USAGE_LOG_NAME) == DataEntry::other) {
        found = StoredLog::foreign;
        return 0;
    }
    FILE* stored = openDataFile(USAGE_LOG_NAME, "rb");
    if (stored == nullptr)
        return 0;
    found = isOwnLogFile(stored) ? StoredLog::own : StoredLog::foreign;
    // A short file fills only its own length; the rest of the image stays zero.
    const size_t got = found == StoredLog::own ? std::fread(&logHeader, 1, sizeof logHeader, stored) : 0;
    static_cast<void>(std::fclose(stored));  // read only: nothing to lose
    return got;
}

// Starts the log again from a new file with a new header. The file is made
// here, never taken over from whoever put one at the name.
int UsageLog::createLog() {
    startNewHeader();
    logCreated = true;
    logFile = createDataFile(USAGE_LOG_NAME, "wb+");
    if (logFile == nullptr)
        return -1;
    static_cast<void>(writeAllAt(fileno(logFile), &logHeader, sizeof logHeader, 0));
    return 0;
}

void UsageLog::closeLogStream() {
    // Every write went straight to the descriptor: the stream holds nothing
    // back that its close could lose.
    if (logFile != nullptr)
        static_cast<void>(std::fclose(logFile));
    logFile = nullptr;
}

// Size of the open log in bytes, -1 when it cannot be learnt.
off_t UsageLog::logSize() const {
    struct stat status;
    if (fstat(fileno(logFile), &status) != 0)
        return -1;
    return status.st_size;
}

// The open log still stands at its name in the data folder: neither it nor
// its folder was removed or moved away (a log renamed, or linked elsewhere
// and then removed, still has a link but is no longer the log). A lookup
// that fails for want of resources counts as linked.
bool UsageLog::linkedOnDisk() const {
    return dataNameLeadsTo(USAGE_LOG_NAME, fileno(logFile));
}

// Keeps the rest of the page the file ends in and the whole next page
// allocated, so that a full disk stops an append only once the log has
// grown through a page reserved before the disk filled. The length of the
// file stays, so the count repair at start sees none of it.
void UsageLog::reserveAhead() {
    const int64_t end = slotOffset(logHeader.entryCount);
    if (end + 2 * static_cast<int64_t>(LOG_SLOT_SIZE) <= reservedEnd)
        return;
    const int64_t through = (end / RESERVE_UNIT + 2) * RESERVE_UNIT;
    if (platform::reserveFileSpace(fileno(logFile), end, through - end))
        reservedEnd = through;
}

int UsageLog::keepOnDisk() {
    if (logFile != nullptr && linkedOnDisk())
        return 0;
    if (logFile != nullptr) {
        // Whatever the removed or moved file holds is no longer the log;
        // what is still to be written waits for a log at its name, never
        // reaching the moved file alone.
        closeLogStream();
        logRemoved = true;
    }
    if (!logRemoved)
        return -1;
    if (folderLookKnown ? remakeDataFolder(folderLook) != 0 : !dataFolderLook(&folderLook))
        return -1;
    if (openUsageLog() != 0)
        return -1;
    logRemoved = false;
    firstSlotOfBoot = logHeader.entryCount;
    return 0;
}

int UsageLog::appendLogEntry(uint32_t category, int32_t time, uint64_t inCount, uint64_t outCount) {
    if (keepOnDisk() != 0)
        return -1;

    UsageLogEntry slots[2];
    uint32_t slotsUsed;
    if (highWord(inCount) == 0 && highWord(outCount) == 0) {
        slots[0] = makeEntry(time, category + ENTRY_IN + ENTRY_OUT, lowWord(inCount), lowWord(outCount));
        slotsUsed = 1;
    } else {
        slots[0] = makeEntry(time, category + ENTRY_IN, lowWord(inCount), highWord(inCount));
        slots[1] = makeEntry(time, category + ENTRY_OUT, lowWord(outCount), highWord(outCount));
        slotsUsed = 2;
    }
    // The whole record in one write straight to the file: no stream buffer
    // can hold part of it back, and a full disk shows here, not later.
    const int fd = fileno(logFile);
    const off_t offset = slotOffset(logHeader.entryCount);
    if (!writeAllAt(fd, slots, sizeof(UsageLogEntry) * slotsUsed, offset)) {
        // Whatever part reached the file must never be taken for a record by
        // a later repair: the file ends at the last counted slot.
        static_cast<void>(ftruncate(fd, offset));
        return -1;
    }
    logHeader.entryCount += slotsUsed;
    reserveAhead();
    return 0;
}

int UsageLog::openUsageLog() {
    logCountRepaired = false;
    logCreated = false;
    StoredLog found = StoredLog::none;
    const size_t storedBytes = readStoredHeader(found);
    if (found == StoredLog::own && judgeLogHeader(logHeader) == LogHeaderVerdict::accepted) {
        logFile = openDataFile(USAGE_LOG_NAME, "rb+");
        if (logFile == nullptr)
            return -1;
        const off_t size = logSize();
        if (size < 0) {
            closeLogStream();
            return -1;
        }
        // A header start without a whole header holds no entries, but such
        // a file is kept aside like any damaged log rather than ending every
        // start. So is a file that is no longer the one just read.
        if (size < static_cast<off_t>(LOG_HEADER_SIZE) || !isOwnLogFile(logFile)) {
            closeLogStream();
            if (setAsideDataFile(USAGE_LOG_NAME, DAMAGED_LOG_NAME) != 0)
                return -1;
            if (createLog() != 0)
                return -1;
        }
    } else {
        // Years of usage must never vanish for a damaged header: a file with
        // any content is kept aside before the new log replaces it. So is a
        // file that someone else put there: it is never written. An empty
        // file of the daemon's own holds nothing to keep.
        if (found == StoredLog::own && storedBytes == 0)
            removeDataFile(USAGE_LOG_NAME);
        else if (found != StoredLog::none && setAsideDataFile(USAGE_LOG_NAME, DAMAGED_LOG_NAME) != 0)
            return -1;
        if (createLog() != 0)
            return -1;
    }

    const off_t size = logSize();
    if (size < static_cast<off_t>(LOG_HEADER_SIZE)) {
        closeLogStream();
        return -1;
    }
    // The same count as kestrovectl reads; where the last slot cannot be
    // read, every whole slot counts.
    const DescriptorSource source(fileno(logFile), static_cast<uint64_t>(size), USAGE_LOG_NAME);
    LogCount count;
    std::string unread;
    static_cast<void>(countLogSlots(source, static_cast<uint64_t>(size - LOG_HEADER_SIZE) / LOG_SLOT_SIZE,
                                    logHeader.entryCount, count, unread));
    logHeader.entryCount = count.countedSlots;
    logCountRepaired = count.countRepaired;
    folderLookKnown = dataFolderLook(&folderLook);
    reservedEnd = 0;
    reserveAhead();
    return 0;
}

namespace {

// Sums the records of the counted slots by category and direction; any
// damage that stops a rebuild makes the sum unusable.
class LoggedSum : public LogSink {
public:
    explicit LoggedSum(uint32_t countedSlots) : counted(countedSlots) {}
    void record(const LogRecord& record) override {
        if (record.slot >= counted || record.category >= CATEGORY_COUNT)
            return;
        receivedOf(sum, static_cast<int>(record.category)) += record.in;
        sentOf(sum, static_cast<int>(record.category)) += record.out;
    }
    void damage(const LogDamage& damage) override { readable = readable && !damage.stopsRebuild; }

    uint32_t counted;
    TrafficTotals sum{};
    bool readable = true;
};

}  // namespace

int UsageLog::loggedSince(uint32_t fromSlot, TrafficTotals& logged) const {
    logged = TrafficTotals{};
    if (logFile == nullptr || fromSlot > logHeader.entryCount)
        return -1;
    const off_t size = logSize();
    if (size < static_cast<off_t>(LOG_HEADER_SIZE))
        return -1;
    const DescriptorSource source(fileno(logFile), static_cast<uint64_t>(size), USAGE_LOG_NAME);
    UsageLogReader reader;
    std::string error;
    size_t start = 0;
    if (!reader.open(source, error) || reader.layout().countedSlots < logHeader.entryCount ||
        !reader.recordStartFrom(fromSlot, start, error) || start != fromSlot)
        return -1;
    LoggedSum sum(logHeader.entryCount);
    if (!reader.decode(sum, error, fromSlot) || !sum.readable)
        return -1;
    logged = sum.sum;
    return 0;
}

int UsageLog::writeLogHeader() {
    if (logFile == nullptr)
        return -1;
    const int fd = fileno(logFile);
    return writeAllAt(fd, &logHeader, sizeof logHeader, 0) && fdatasync(fd) == 0 ? 0 : -1;
}

void UsageLog::closeUsageLog() {
    if (logFile == nullptr)
        return;
    static_cast<void>(writeAllAt(fileno(logFile), &logHeader, sizeof logHeader, 0));
    closeLogStream();
}

void UsageLog::wipeRecordedUsage() {
    removeDataFile(SUMMARY_CACHE_NAME);
    removeDataFile(DAEMON_STATE_NAME);
    removeDataFile(USAGE_LOG_NAME);
    // The user asked for the recorded usage to be wiped: the copies of
    // damaged logs hold recorded usage too.
    removeSetAsideDataFiles(DAMAGED_LOG_NAME);
}

int UsageLog::seedLog(int32_t epoch, std::initializer_list<LogSeed> seeds) {
    for (const LogSeed& seed : seeds) {
        if (seed.figure != 0 && appendLogEntry(seed.category, epoch, seed.figure, 0) != 0)
            return -1;
    }
    logHeader.epoch = epoch;
    return writeLogHeader();
}
