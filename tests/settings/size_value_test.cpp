// Size values as the front end writes them: "500M", "1.5G".

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "settings/size_value.h"

namespace {

// One text and the byte count that parseSizeValue must return for it; a null text counts as 0.
struct SizeCase {
    const char* text;
    uint64_t expected;
};

TEST(SizeValueTest, ReadsEveryFormOfTheFormat) {
    // Parsing skips leading space, tab and newline but not "\r". It reads digits, an optional
    // point and fraction, then an uppercase suffix K to E, each step another power of 2^10. It
    // stops at the first byte it cannot take, so "5 M" gives 5 and "1k" gives 1. A fraction's
    // share is cut down to whole bytes: "0.1K" is 102.4, so 102. Any count past 2^64 - 1 gives 0.
    const SizeCase cases[] = {
        {"0", 0},
        {"100", 100},
        {"4294967296", 4294967296},
        {"2M", 2097152},
        {"1.5G", 1610612736},
        {"1.75M", 1835008},
        {"2.5T", 2748779069440},
        {"0.1K", 102},
        {"3.14159M", 3294195},
        {"007K", 7168},
        {" 10K", 10240},
        {"\t\n 7K", 7168},
        {"\r5", 0},
        {"1.25", 1},
        {"1.", 1},
        {"1.G", 1073741824},
        {".5K", 512},
        {"G", 0},
        {".", 0},
        {"5 M", 5},
        {"1GB", 1073741824},
        {"1,5G", 1},
        {"3x", 3},
        {"1k", 1},
        {"1.5g", 1},
        {"12.7.3G", 12},
        {"-5", 0},
        {"+5", 0},
        {"7 ", 7},
        {"", 0},
        {" \t\n ", 0},
        {nullptr, 0},
        {"1E", 1152921504606846976u},
        {"15E", 17293822569102704640u},
        {"16E", 0},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 0},
        {"0.1E", 115292150460684704},
        {"0.29P", 326510972984361},
        {"0.999999999999999999999K", 1024},
        // A fused multiply-add in the fraction's sum would give
        // 680223687718039680 and 671036344478203.
        {"0.59E", 680223687718039808},
        {"0.596P", 671036344478204},
    };
    // A null text is printed as "(null)" so the failure message stays readable.
    for (const SizeCase& c : cases)
        EXPECT_EQ(parseSizeValue(c.text), c.expected) << "text \"" << (c.text != nullptr ? c.text : "(null)") << "\"";
}

// What kestrovectl learns from the parser besides the count: where the
// number begins and stops, its digits and suffix, the fraction's share, and
// whether the count wrapped. Offsets count from the text's first byte.
TEST(SizeValueTest, ReadingSaysWhereTheParserStoppedAndWhetherTheCountWrapped) {
    // number and stop are offsets where the digits begin and where they end; a suffix letter, if
    // taken, sits at stop. shift is -1 when no suffix was taken. fractionBytes is the fraction's
    // part of one unit, and wraps says the count passed 2^64.
    struct ReadingCase {
        const char* text;
        size_t number;
        size_t stop;
        size_t integerDigits;
        bool point;
        size_t fractionDigits;
        int shift;
        uint64_t fractionBytes;
        bool wraps;
        uint64_t bytes;
    };
    // Worked case "1.5G": digits start at 0 and stop at 3, on the G. The shift is 30, the fraction
    // gives 0.5 x 2^30 = 536870912, and the total is 2^30 + 536870912 = 1610612736. In "12.7.3G"
    // the second point ends the number, so G is never reached.
    const ReadingCase cases[] = {
        {"1.5G", 0, 3, 1, true, 1, 30, 536870912, false, 1610612736},
        {"\t\n 7K", 3, 4, 1, false, 0, 10, 0, false, 7168},
        {".5K", 0, 2, 0, true, 1, 10, 512, false, 512},
        {"1.G", 0, 2, 1, true, 0, 30, 0, false, 1073741824},
        {"5 M", 0, 1, 1, false, 0, -1, 0, false, 5},
        {"1GB", 0, 1, 1, false, 0, 30, 0, false, 1073741824},
        {"1.5g", 0, 3, 1, true, 1, -1, 0, false, 1},
        {"12.7.3G", 0, 4, 2, true, 1, -1, 0, false, 12},
        {"-5", 0, 0, 0, false, 0, -1, 0, false, 0},
        {" ", 1, 1, 0, false, 0, -1, 0, false, 0},
        {".", 0, 1, 0, true, 0, -1, 0, false, 0},
        {"18446744073709551615", 0, 20, 20, false, 0, -1, 0, false, 18446744073709551615u},
        {"18446744073709551616", 0, 20, 20, false, 0, -1, 0, true, 0},
        {"15E", 0, 2, 2, false, 0, 60, 0, false, 17293822569102704640u},
        {"16E", 0, 2, 2, false, 0, 60, 0, true, 0},
        // The fraction reaches a whole unit, 2^60, on top of 15 x 2^60.
        {"15.999999999999999999999E", 0, 24, 2, true, 21, 60, 1152921504606846976u, true, 0},
        {"0.999999999999999999999K", 0, 23, 1, true, 21, 10, 1024, false, 1024},
        // 16 x 2^60 is 2^64: the shift alone passes 2^64.
        {"16.0E", 0, 4, 2, true, 1, 60, 0, true, 0},
    };
    for (const ReadingCase& c : cases) {
        SCOPED_TRACE(c.text);
        const SizeValueReading reading = readSizeValue(c.text);
        // Offsets are pointer differences from the text's first byte.
        EXPECT_EQ(reading.number - c.text, static_cast<ptrdiff_t>(c.number));
        EXPECT_EQ(reading.stop - c.text, static_cast<ptrdiff_t>(c.stop));
        EXPECT_EQ(reading.integerDigits, c.integerDigits);
        EXPECT_EQ(reading.point, c.point);
        EXPECT_EQ(reading.fractionDigits, c.fractionDigits);
        EXPECT_EQ(reading.shift, c.shift);
        EXPECT_EQ(reading.fractionBytes, c.fractionBytes);
        EXPECT_EQ(reading.wraps, c.wraps);
        EXPECT_EQ(reading.bytes, c.bytes);
        // Each reading's bytes must match what parseSizeValue returns for the same text.
        EXPECT_EQ(parseSizeValue(c.text), c.bytes);
    }
    // A null text leaves number null and reads as 0 bytes.
    const SizeValueReading none = readSizeValue(nullptr);
    EXPECT_EQ(none.number, nullptr);
    EXPECT_EQ(none.bytes, 0u);
}

}  // namespace
