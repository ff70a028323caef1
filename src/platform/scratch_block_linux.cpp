/*
 * Maps a private anonymous block with every page faulted in up front, unmapped on destruction only
 * when data_ was set; separately limits glibc malloc to a single arena.
 */
#include <malloc.h>
#include <sys/mman.h>

#include "platform/platform.h"

namespace platform {

ScratchBlock::ScratchBlock(size_t size) {
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (pages == MAP_FAILED)
        return;
    data_ = static_cast<char*>(pages);
    size_ = size;
}

ScratchBlock::~ScratchBlock() {
    if (data_ != nullptr)
        munmap(data_, size_);
}

void shareOneHeap() {
    mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): start-up, before any thread exists
}

}  // namespace platform
