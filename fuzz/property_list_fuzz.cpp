// Property lists from arbitrary bytes, then every conversion the daemon makes
// of the values it reads. Sanitizers catch crashes, leaks and bad accesses in
// our code; the parsing library is not instrumented, so its reads of the
// input are checked separately against a guard page.

#include <plist/plist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/platform.h"
#include "settings/size_value.h"

namespace {

constexpr const char* KEYS[] = {
    "GPRSBillDate", "timestamp", "gprs", "wifi", "hotspot", "WIFIMonDataUsage", "GPRSMonDataUsage", "AppleLanguages",
};

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "property list conversion: %s\n", what);
        std::abort();
    }
}

int32_t clamped(int64_t number) {
    if (number > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (number < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(number);
}

void convert(platform::PropertyValue value) {
    const platform::PropertyKind kind = platform::kindOf(value);
    const int32_t integer = platform::intValue(value);
    check(platform::integerValue(value) == integer, "integerValue differs from intValue");

    int64_t number = 0;
    const bool isInteger = platform::integerNumber(value, number);
    check(isInteger == (kind == platform::PropertyKind::integer), "integerNumber disagrees with kindOf");
    if (isInteger)
        check(integer == clamped(number), "intValue of an integer is not its clamped value");

    std::string text = "untouched";
    const bool isText = platform::asciiText(value, text);
    check(!isText || kind == platform::PropertyKind::string, "asciiText of a value that is no string");
    if (!isText) {
        check(text == "untouched", "asciiText changed the text without giving one");
        return;
    }
    for (const char c : text)
        check(static_cast<unsigned char>(c) < 0x80, "asciiText gave a byte outside ASCII");
    check(platform::intValueOfText(text) == integer, "intValue of a string differs from that of its text");
    static_cast<void>(parseSizeValue(text.c_str()));
}

// A region whose last byte is followed by an inaccessible page: the input
// is copied to its end, so that any read past it faults.
struct GuardedRegion {
    char* start = nullptr;
    size_t usable = 0;
};

GuardedRegion guardedRegion() {
    static GuardedRegion region = [] {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t usable = (platform::MAX_PROPERTY_LIST_SIZE + 1 + page - 1) / page * page;
        void* mapping = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        check(mapping != MAP_FAILED, "no memory for the guarded region");
        char* start = static_cast<char*>(mapping);
        check(mprotect(start + usable, page, PROT_NONE) == 0, "cannot protect the guard page");
        return GuardedRegion{start, usable};
    }();
    return region;
}

// The library sees the bytes as the loader hands them over: the length of
// the file, with a NUL after its last byte.
void parseAgainstGuardPage(const uint8_t* data, size_t size) {
    const GuardedRegion region = guardedRegion();
    if (size == 0 || size + 1 > region.usable)
        return;
    char* copy = region.start + region.usable - (size + 1);
    std::memcpy(copy, data, size);
    copy[size] = '\0';
    plist_t root = nullptr;
    plist_from_memory(copy, static_cast<uint32_t>(size), &root);
    if (root != nullptr)
        plist_free(root);
}

bool isBinary(const uint8_t* data, size_t size) {
    return size >= 8 && std::memcmp(data, "bplist00", 8) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool loaded = false;
    {
        const platform::PropertyList list = platform::parsePropertyList(data, size);
        loaded = static_cast<bool>(list);
        for (const char* key : KEYS)
            convert(list.value(key));
    }
    // A binary list that the loader refused may be one whose nesting or
    // shared values the library cannot take: it is not handed over again.
    if (loaded || !isBinary(data, size))
        parseAgainstGuardPage(data, size);
    return 0;
}
