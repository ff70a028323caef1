/*
 * Refills the reader's block: unread bytes move to its front, then the file is read on from the
 * reader's offset until at least one whole slot is held.
 */
#include "usagelog/slot_blocks.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

bool SlotReader::fill() {
    if (end_ - position_ >= LOG_SLOT_SIZE)
        return true;
    const size_t kept = end_ - position_;
    std::memmove(data_, data_ + position_, kept);
    position_ = 0;
    end_ = kept;
    while (end_ < LOG_SLOT_SIZE) {
        // Asks for all the room left in the block, not just one slot, so that later calls usually
        // return at once.
        const ssize_t got = pread(fd_, data_ + end_, size_ - end_, offset_);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        end_ += static_cast<size_t>(got);
        offset_ += got;
    }
    return true;
}
