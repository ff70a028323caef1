// Size values: the byte counts that the front end writes as text ("500M",
// "1.5G"), read by one parser for the daemon and kestrovectl.
#pragma once

#include <cstddef>
#include <cstdint>

// A size value as a byte count; 0 for a null text.
uint64_t parseSizeValue(const char* text);

// How the parser read a text, for a caller that must say more than the
// count: where the number begins and where the parser stopped, what it
// took as digits and suffix, and whether the count wrapped.
struct SizeValueReading {
    uint64_t bytes = 0;            // parseSizeValue's count
    const char* number = nullptr;  // the first byte after the blanks; null for a null text
    const char* stop = nullptr;    // the first byte after the digits and fraction: the suffix, or what ended the number
    size_t integerDigits = 0;
    bool point = false;  // a full stop after the integer digits
    size_t fractionDigits = 0;
    int shift = -1;              // the suffix's power of two; -1 without a suffix
    uint64_t fractionBytes = 0;  // the fraction's share of the count, 0 without a suffix
    bool wraps = false;          // the count passed 2^64 and wrapped, in the digits, the shift or the sum
};

// parseSizeValue's reading of `text`, step by step; the same count.
SizeValueReading readSizeValue(const char* text);

// The pieces of a size value's text, as the parser reads them: the blanks
// it skips first (tab, line feed, space), and the power of two of a suffix
// letter (K 10 ... E 60), -1 for any other byte.
bool isSizeBlank(char c);
int sizeSuffixShift(char c);
