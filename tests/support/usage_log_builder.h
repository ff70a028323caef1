// Usage logs "00001.dat" made byte for byte, for the tests and the
// benchmarks: a header as the daemon writes it unless a case changes a field,
// the slots in the order they are added, and any stray bytes after them.
//
//   UsageLogBuilder().epoch(BOOT).compact(T, wifi, 1000, 24).pair(T + 30, gprs, 1ULL << 32, 5).bytes()
//
// Header-only, so that the benchmarks use it without the test support code.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "accounting/usage_summary.h"
#include "usagelog/log_records.h"

namespace testing_support {

// One slot, whatever its flags say.
inline UsageLogEntry logSlot(int32_t time, uint32_t flags, uint32_t word0, uint32_t word1) {
    UsageLogEntry slot{};
    slot.time = time;
    slot.flags = static_cast<uint16_t>(flags);
    slot.word0 = word0;
    slot.word1 = word1;
    return slot;
}

// A record whose counts both fit in 32 bits, in one slot.
inline UsageLogEntry compactEntry(int32_t time, uint32_t category, uint32_t in, uint32_t out) {
    return logSlot(time, category | ENTRY_IN | ENTRY_OUT, in, out);
}

// The two halves of a record written as a pair: the in count, then the out
// count, each as its low and high word.
inline UsageLogEntry pairInHalf(int32_t time, uint32_t category, uint64_t in) {
    return logSlot(time, category | ENTRY_IN, static_cast<uint32_t>(in), static_cast<uint32_t>(in >> 32));
}

inline UsageLogEntry pairOutHalf(int32_t time, uint32_t category, uint64_t out) {
    return logSlot(time, category | ENTRY_OUT, static_cast<uint32_t>(out), static_cast<uint32_t>(out >> 32));
}

template <typename Record>
std::vector<uint8_t> recordBytes(const Record& record) {
    const auto* first = reinterpret_cast<const uint8_t*>(&record);
    return {first, first + sizeof record};
}

// Writes a log to a host file as it is made, without holding it in memory:
// the header first, then slots and bytes as they come. The file is replaced.
class UsageLogWriter {
public:
    UsageLogWriter(const std::string& path, const UsageLogHeader& header)
        : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
        ok_ = fd_ >= 0 && writeAll(&header, sizeof header);
        buffer_.reserve(BUFFERED_SLOTS);
    }
    ~UsageLogWriter() { finish(); }
    UsageLogWriter(const UsageLogWriter&) = delete;
    UsageLogWriter& operator=(const UsageLogWriter&) = delete;

    void slot(const UsageLogEntry& slot) {
        buffer_.push_back(slot);
        if (buffer_.size() >= BUFFERED_SLOTS)
            flushSlots();
    }

    void bytes(const std::vector<uint8_t>& bytes) {
        flushSlots();
        ok_ = ok_ && writeAll(bytes.data(), bytes.size());
    }

    // Writes what is buffered, flushes the file to the disk (so that no
    // write-back of it runs while it is read afterwards) and closes it;
    // whether every byte got there.
    bool finish() {
        if (fd_ < 0)
            return false;
        flushSlots();
        ok_ = ok_ && fsync(fd_) == 0;
        ok_ = close(fd_) == 0 && ok_;
        fd_ = -1;
        return ok_;
    }

private:
    static constexpr size_t BUFFERED_SLOTS = 65536;

    bool writeAll(const void* data, size_t size) {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t written = write(fd_, bytes, size);
            if (written <= 0)
                return false;
            bytes += written;
            size -= static_cast<size_t>(written);
        }
        return true;
    }

    void flushSlots() {
        ok_ = ok_ && writeAll(buffer_.data(), buffer_.size() * sizeof(UsageLogEntry));
        buffer_.clear();
    }

    int fd_;
    bool ok_ = false;
    std::vector<UsageLogEntry> buffer_;
};

class UsageLogBuilder {
public:
    // The header's fields. Unless set, entryCount counts the slots added (a
    // pair as two), and the size, version and epoch are the daemon's 64, 16
    // and 0.
    UsageLogBuilder& epoch(int32_t epoch) {
        header_.epoch = epoch;
        return *this;
    }
    UsageLogBuilder& entryCount(uint32_t count) {
        entryCount_ = count;
        return *this;
    }
    UsageLogBuilder& headerSize(uint32_t size) {
        header_.headerSize = size;
        return *this;
    }
    UsageLogBuilder& version(uint32_t version) {
        header_.version = version;
        return *this;
    }

    UsageLogBuilder& compact(int32_t time, uint32_t category, uint32_t in, uint32_t out) {
        return slot(compactEntry(time, category, in, out));
    }
    UsageLogBuilder& pair(int32_t time, uint32_t category, uint64_t in, uint64_t out) {
        slot(pairInHalf(time, category, in));
        return slot(pairOutHalf(time, category, out));
    }
    // Slots as they are, damaged ones included.
    UsageLogBuilder& slot(const UsageLogEntry& slot) {
        slots_.push_back(slot);
        return *this;
    }
    UsageLogBuilder& slot(int32_t time, uint32_t flags, uint32_t word0, uint32_t word1) {
        return slot(logSlot(time, flags, word0, word1));
    }
    UsageLogBuilder& slots(const std::vector<UsageLogEntry>& slots) {
        slots_.insert(slots_.end(), slots.begin(), slots.end());
        return *this;
    }
    // Bytes after the last whole slot, as a write cut short leaves them.
    UsageLogBuilder& tornTail(size_t count, uint8_t fill = 0x5A) {
        tail_.insert(tail_.end(), count, fill);
        return *this;
    }

    UsageLogHeader header() const {
        UsageLogHeader header = header_;
        header.entryCount = entryCount_.value_or(static_cast<uint32_t>(slots_.size()));
        return header;
    }

    std::vector<uint8_t> bytes() const {
        const UsageLogHeader header = this->header();
        const size_t slotBytes = slots_.size() * sizeof(UsageLogEntry);
        std::vector<uint8_t> bytes(sizeof header + slotBytes + tail_.size());
        std::memcpy(bytes.data(), &header, sizeof header);
        if (!slots_.empty())
            std::memcpy(bytes.data() + sizeof header, slots_.data(), slotBytes);
        std::copy(tail_.begin(), tail_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(sizeof header + slotBytes));
        return bytes;
    }

    // Replaces the host file `path` with the log; false when it did not get
    // there whole.
    bool writeTo(const std::string& path) const {
        UsageLogWriter writer(path, header());
        for (const UsageLogEntry& slot : slots_)
            writer.slot(slot);
        writer.bytes(tail_);
        return writer.finish();
    }

private:
    UsageLogHeader header_{LOG_HEADER_SIZE, LOG_VERSION, 0, 0, {}};
    std::optional<uint32_t> entryCount_;
    std::vector<UsageLogEntry> slots_;
    std::vector<uint8_t> tail_;
};

// What a year-long log holds, for checking a rebuild against it.
struct YearLongLog {
    uint32_t slots = 0;
    uint32_t records = 0;
    uint32_t pairs = 0;
    int32_t firstTime = 0;
    int32_t lastTime = 0;
    uint64_t received[CATEGORY_COUNT] = {};
    uint64_t sent[CATEGORY_COUNT] = {};
    bool written = false;
};

namespace detail {

// xorshift64*: the same log on every machine and every run.
class Random {
public:
    uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1DULL;
    }
    // 1 .. limit
    uint32_t upTo(uint32_t limit) { return static_cast<uint32_t>(next() % limit) + 1; }

private:
    uint64_t state_ = 0x6b657374726f7665ULL;
};

}  // namespace detail

// Writes a usage log such as a phone keeps after about a year of use, for
// the benchmarks that read a large log: `slotCount` slots (0: a header
// alone, an empty log) to the host file `path`, replacing it and flushing
// it to the disk.
//
// Every 30 seconds (now and then a few seconds more, and now and then a gap
// of some hours with the phone off) the three categories wifi, gprs and
// hotspot each get one record, in that order, at the same time, as the
// sampler writes them. About one record in 4096 carries an in count of 2^32
// or more and so takes a pair of slots (IN half, then OUT half at the same
// time). The last record lies a minute or more before `endTime`; the header
// counts exactly the slots written, so that opening the log repairs nothing.
inline YearLongLog writeYearLongLog(const std::string& path, uint32_t slotCount, int32_t endTime) {
    YearLongLog log;
    detail::Random random;

    // Times are laid out backwards from the end first: every tick but the
    // last holds three records (a pair takes one slot more), so the number
    // of ticks follows from the slots.
    const uint32_t ticks = (slotCount + 2) / 3;
    std::vector<int32_t> step(ticks, 0);
    int64_t span = 0;
    for (uint32_t tick = 1; tick < ticks; ++tick) {
        int32_t gap = 30;
        const uint32_t dice = random.upTo(4000);
        if (dice == 1)
            gap += static_cast<int32_t>(random.upTo(4 * 3600));  // switched off for a while
        else if (dice <= 400)
            gap += static_cast<int32_t>(random.upTo(5));  // a late wake-up
        step[tick] = gap;
        span += gap;
    }
    int32_t time = static_cast<int32_t>(endTime - 60 - span);

    // The boot before the first record.
    UsageLogWriter writer(path, UsageLogBuilder().entryCount(slotCount).epoch(time - 3600).header());

    // Per 30 s: wifi up to 2 MB in, gprs up to 200 kB, hotspot up to 500 kB;
    // out about a fifth of in.
    static constexpr uint32_t IN_LIMIT[CATEGORY_COUNT] = {2'000'000, 200'000, 500'000};
    uint32_t written = 0;
    uint32_t tick = 0;
    uint32_t category = 0;
    log.firstTime = time;
    while (written < slotCount) {
        if (category == 0 && tick > 0)
            time += step[tick];
        uint64_t in = random.upTo(IN_LIMIT[category]);
        uint64_t out = in / 5 + random.upTo(4096);
        const bool pair = written + 2 <= slotCount && random.upTo(4096) == 1;
        if (pair) {
            in += uint64_t{random.upTo(3)} << 32;  // a few GB in one record
            writer.slot(pairInHalf(time, category, in));
            writer.slot(pairOutHalf(time, category, out));
            written += 2;
            ++log.pairs;
        } else {
            writer.slot(compactEntry(time, category, static_cast<uint32_t>(in), static_cast<uint32_t>(out)));
            written += 1;
        }
        log.received[category] += in;
        log.sent[category] += out;
        log.lastTime = time;
        ++log.records;
        if (++category == CATEGORY_COUNT) {
            category = 0;
            if (tick + 1 < ticks)
                ++tick;
        }
    }
    log.slots = written;
    log.written = writer.finish();
    if (slotCount == 0)
        log.firstTime = log.lastTime = 0;
    return log;
}

}  // namespace testing_support
