// The rebuild's reading of the log's slots, a large block at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstring>

#include "platform/platform.h"
#include "usagelog/log_records.h"

// Large enough that a year of entries costs a few hundred reads, small
// enough to stay in the processor's cache while the slots are counted.
inline constexpr size_t SLOT_BLOCK_SIZE = size_t{256} << 10;

// Reads the log's slots from a large block rather than one slot per call.
// The block goes back to the system with the reader: a rebuild leaves the
// idle daemon no bigger. Without memory for it, a small block of its own
// still reads the whole log, only more slowly.
class SlotReader {
public:
    SlotReader(int fd, off_t start)
        : fd_(fd), offset_(start), block_(SLOT_BLOCK_SIZE), data_(block_.data() != nullptr ? block_.data() : fallback_),
          size_(block_.data() != nullptr ? block_.size() : sizeof fallback_) {}

    // Makes a whole slot available where the file holds one; false at the
    // end of the file, after a failed read, or when the file ends inside a
    // slot.
    bool fill();

    size_t available() const { return (end_ - position_) / LOG_SLOT_SIZE; }
    const char* slots() const { return data_ + position_; }
    void skip(size_t count) { position_ += count * LOG_SLOT_SIZE; }

    bool next(UsageLogEntry& slot) {
        if (!fill())
            return false;
        std::memcpy(&slot, slots(), sizeof slot);
        skip(1);
        return true;
    }

private:
    int fd_;
    off_t offset_;
    platform::ScratchBlock block_;
    char fallback_[4096];
    char* data_;
    size_t size_;
    size_t position_ = 0;
    size_t end_ = 0;
};
