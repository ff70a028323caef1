#include "data_files.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "summary_format.h"
#include "usagelog/usage_log.h"

namespace {

constexpr const char* CATEGORY_LABELS[CATEGORY_COUNT] = {"wifi", "cellular", "hotspot"};

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string categoryText(uint16_t flags) {
    const unsigned category = flags & ENTRY_CATEGORY_MASK;
    if (category < CATEGORY_COUNT)
        return CATEGORY_LABELS[category];
    char text[24];
    std::snprintf(text, sizeof text, "category %u", category);
    return text;
}

uint64_t joinWords(uint32_t low, uint32_t high) {
    return (uint64_t{high} << 32) | low;
}

struct CategoryTotals {
    uint64_t in[CATEGORY_COUNT] = {};
    uint64_t out[CATEGORY_COUNT] = {};
};

void addToTotals(CategoryTotals& totals, uint16_t flags, uint64_t in, uint64_t out) {
    const unsigned category = flags & ENTRY_CATEGORY_MASK;
    if (category >= CATEGORY_COUNT)
        return;
    totals.in[category] += in;
    totals.out[category] += out;
}

bool isKind(uint16_t flags, uint16_t kind) {
    return (flags & (ENTRY_IN | ENTRY_OUT)) == kind;
}

// Prints one record starting at slot `index`; returns how many slots it took.
size_t printRecord(const std::vector<UsageLogEntry>& slots, size_t index, uint32_t entryCount,
                   CategoryTotals& totals) {
    const UsageLogEntry& slot = slots[index];
    const char* mark = index >= entryCount ? "  [beyond entryCount]" : "";
    std::printf("%6zu  %s  %-8s ", index, localTimeText(slot.time).c_str(), categoryText(slot.flags).c_str());

    if (isKind(slot.flags, ENTRY_IN | ENTRY_OUT)) {
        std::printf("in %s  out %s%s\n", sizeWithBytes(slot.word0).c_str(), sizeWithBytes(slot.word1).c_str(), mark);
        addToTotals(totals, slot.flags, slot.word0, slot.word1);
        return 1;
    }
    if (isKind(slot.flags, ENTRY_IN)) {
        const uint64_t in = joinWords(slot.word0, slot.word1);
        const bool paired = index + 1 < slots.size() && isKind(slots[index + 1].flags, ENTRY_OUT) &&
                            (slots[index + 1].flags & ENTRY_CATEGORY_MASK) == (slot.flags & ENTRY_CATEGORY_MASK);
        if (!paired) {
            std::printf("IN half without its OUT half: in %s%s\n", sizeWithBytes(in).c_str(), mark);
            return 1;
        }
        const UsageLogEntry& outHalf = slots[index + 1];
        const uint64_t out = joinWords(outHalf.word0, outHalf.word1);
        std::printf("in %s  out %s  (pair)%s\n", sizeWithBytes(in).c_str(), sizeWithBytes(out).c_str(), mark);
        if (outHalf.time != slot.time)
            std::printf("        the OUT half has another time: %s\n", localTimeText(outHalf.time).c_str());
        addToTotals(totals, slot.flags, in, out);
        return 2;
    }
    if (isKind(slot.flags, ENTRY_OUT)) {
        std::printf("OUT half without its IN half: out %s%s\n",
                    sizeWithBytes(joinWords(slot.word0, slot.word1)).c_str(), mark);
        return 1;
    }
    std::printf("unknown flags 0x%04x, words %" PRIu32 " %" PRIu32 "%s\n", slot.flags, slot.word0, slot.word1, mark);
    return 1;
}

}  // namespace

bool printUsageLog(const std::string& path, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes, error))
        return false;
    std::printf("usage log        %s, %zu bytes\n", path.c_str(), bytes.size());

    UsageLogHeader header{};
    if (!bytes.empty())
        std::memcpy(&header, bytes.data(), std::min(bytes.size(), sizeof header));
    if (bytes.size() < sizeof header)
        std::printf("the file is shorter than its %" PRIu32 "-byte header\n", LOG_HEADER_SIZE);
    std::printf("header size      %" PRIu32 "\n", header.headerSize);
    std::printf("version          %" PRIu32 "\n", header.version);
    std::printf("entry count      %" PRIu32 "\n", header.entryCount);
    std::printf("epoch            %s\n", localTimeText(header.epoch).c_str());
    const bool reservedClear =
        std::all_of(std::begin(header.reserved), std::end(header.reserved), [](uint8_t b) { return b == 0; });
    std::printf("reserved         %s\n", reservedClear ? "all zero" : "not zero");
    if (header.headerSize != LOG_HEADER_SIZE || header.version != LOG_VERSION)
        std::printf("the daemon would not accept this header and would start a new log\n");
    if (bytes.size() < sizeof header)
        return true;

    const size_t body = bytes.size() - sizeof header;
    std::vector<UsageLogEntry> slots(body / sizeof(UsageLogEntry));
    if (!slots.empty())
        std::memcpy(slots.data(), bytes.data() + sizeof header, slots.size() * sizeof(UsageLogEntry));
    std::printf("whole slots      %zu", slots.size());
    if (body % sizeof(UsageLogEntry) != 0)
        std::printf(", and %zu stray bytes after them", body % sizeof(UsageLogEntry));
    std::printf("\n\n");

    CategoryTotals totals;
    for (size_t index = 0; index < slots.size();)
        index += printRecord(slots, index, header.entryCount, totals);

    std::printf("\ntotals of the whole records\n");
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        std::printf("  %-8s in  %-32s out %s\n", CATEGORY_LABELS[category], sizeWithBytes(totals.in[category]).c_str(),
                    sizeWithBytes(totals.out[category]).c_str());
    return true;
}

bool printSummaryCache(const std::string& path, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes, error))
        return false;
    // Read as the daemon reads it: the first 400 bytes, the rest of a short
    // file left zero.
    UsageSummary summary{};
    if (!bytes.empty())
        std::memcpy(&summary, bytes.data(), std::min(bytes.size(), sizeof summary));
    std::printf("summary cache    %s, %zu bytes\n", path.c_str(), bytes.size());
    if (summary.recordSize != SUMMARY_RECORD_SIZE || summary.version != SUMMARY_VERSION)
        std::printf("the daemon would reject this cache (it wants record size %" PRIu32 ", version %" PRIu32 ")\n",
                    SUMMARY_RECORD_SIZE, SUMMARY_VERSION);
    std::fputs(formatSummary(summary).c_str(), stdout);
    return true;
}
