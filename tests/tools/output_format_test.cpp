// Sizes as kestrovectl shows them: binary units by default, decimal ones
// with --si, the exact count with --bytes.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "output_format.h"

namespace {

TEST(SizeText, EachUnitSystemMovesUpAtItsOwnBase) {
    struct Case {
        uint64_t bytes;
        const char* binary;
        const char* decimal;
    };
    // Worked out by hand: one decimal, half to even, a unit up once the
    // figure would show as the base.
    const Case cases[] = {
        {0, "0 B", "0 B"},
        {999, "999 B", "999 B"},
        {1000, "1000 B", "1.0 kB"},
        {1023, "1023 B", "1.0 kB"},
        {1024, "1.0 KiB", "1.0 kB"},
        {1'572'864, "1.5 MiB", "1.6 MB"},
        {999'949, "976.5 KiB", "999.9 kB"},
        {999'950, "976.5 KiB", "1.0 MB"},
        {5'000'000'000, "4.7 GiB", "5.0 GB"},
        {5'368'709'120, "5.0 GiB", "5.4 GB"},
        {1'000'000'000'000'000, "909.5 TiB", "1.0 PB"},
        {18'446'744'073'709'551'615ULL, "16.0 EiB", "18.4 EB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(humanSize(c.bytes), c.binary);
        EXPECT_EQ(humanSize(c.bytes, SizeUnits::decimal), c.decimal);
        char text[SIZE_TEXT_CAPACITY];
        EXPECT_EQ(sizeText(c.bytes, SizeUnits::exact, text), std::to_string(c.bytes) + " B");
    }
}

TEST(SizeText, OptionsChooseTheUnitsAndBytesWins) {
    ToolOptions options;
    EXPECT_EQ(fullSize(5'000'000'000, options), "4.7 GiB (5000000000 bytes)");
    options.si = true;
    EXPECT_EQ(fullSize(5'000'000'000, options), "5.0 GB (5000000000 bytes)");
    EXPECT_EQ(fullSize(999, options), "999 B");
    options.bytes = true;
    EXPECT_EQ(fullSize(5'000'000'000, options), "5000000000 B");
    EXPECT_EQ(formatSize(5'000'000'000, options), "5000000000 B");
}

}  // namespace
