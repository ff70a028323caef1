// Writes a usage log such as a phone keeps after about a year of use, for
// the benchmarks that read a large log: the start-up rebuild, opening the
// log, and the daemon's start and memory with such a log.
//
// Every 30 seconds (now and then a few seconds more, and now and then a gap
// of some hours with the phone off) the three categories wifi, gprs and
// hotspot each get one record, in that order, at the same time, as the
// sampler writes them. About one record in 4096 carries an in count of 2^32
// or more and so takes a pair of slots (IN half, then OUT half at the same
// time). The last record lies a minute or more before `endTime`; the header
// counts exactly the slots written, so that opening the log repairs nothing.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "accounting/usage_summary.h"
#include "usagelog/usage_log.h"

namespace bench {

// What a generated log holds, for checking a rebuild against it.
struct GeneratedLog {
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

inline UsageLogEntry slot(int32_t time, uint32_t flags, uint32_t word0, uint32_t word1) {
    UsageLogEntry entry{};
    entry.time = time;
    entry.flags = static_cast<uint16_t>(flags);
    entry.word0 = word0;
    entry.word1 = word1;
    return entry;
}

inline bool writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace detail

// Writes `slotCount` slots (0: a header alone, an empty log) to the host
// file `path`, replacing it, and flushes it to the disk, so that no
// write-back of it runs while a benchmark reads it afterwards.
inline GeneratedLog writeUsageLog(const std::string& path, uint32_t slotCount, int32_t endTime) {
    GeneratedLog log;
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

    UsageLogHeader header{};
    header.headerSize = LOG_HEADER_SIZE;
    header.version = LOG_VERSION;
    header.entryCount = slotCount;
    header.epoch = time - 3600;  // the boot before the first record

    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return log;
    bool ok = detail::writeAll(fd, &header, sizeof header);

    // Per 30 s: wifi up to 2 MB in, gprs up to 200 kB, hotspot up to 500 kB;
    // out about a fifth of in.
    static constexpr uint32_t IN_LIMIT[CATEGORY_COUNT] = {2'000'000, 200'000, 500'000};
    std::vector<UsageLogEntry> buffer;
    buffer.reserve(65536 + 2);
    uint32_t written = 0;
    uint32_t tick = 0;
    uint32_t category = 0;
    log.firstTime = time;
    while (ok && written < slotCount) {
        if (category == 0 && tick > 0)
            time += step[tick];
        uint64_t in = random.upTo(IN_LIMIT[category]);
        uint64_t out = in / 5 + random.upTo(4096);
        const bool pair = written + 2 <= slotCount && random.upTo(4096) == 1;
        if (pair) {
            in += uint64_t{random.upTo(3)} << 32;  // a few GB in one record
            buffer.push_back(detail::slot(time, category + ENTRY_IN, static_cast<uint32_t>(in),
                                          static_cast<uint32_t>(in >> 32)));
            buffer.push_back(detail::slot(time, category + ENTRY_OUT, static_cast<uint32_t>(out),
                                          static_cast<uint32_t>(out >> 32)));
            written += 2;
            ++log.pairs;
        } else {
            buffer.push_back(detail::slot(time, category + ENTRY_IN + ENTRY_OUT, static_cast<uint32_t>(in),
                                          static_cast<uint32_t>(out)));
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
        if (buffer.size() >= 65536 || written == slotCount) {
            ok = detail::writeAll(fd, buffer.data(), buffer.size() * sizeof(UsageLogEntry));
            buffer.clear();
        }
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    log.slots = written;
    log.written = ok;
    if (slotCount == 0)
        log.firstTime = log.lastTime = 0;
    return log;
}

// Reads a whole file once with plain reads, so that its pages are in the
// page cache; false when it cannot be read.
inline bool readWholeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<char> block(size_t{1} << 20);
    ssize_t got;
    while ((got = read(fd, block.data(), block.size())) > 0) {
    }
    close(fd);
    return got == 0;
}

}  // namespace bench
