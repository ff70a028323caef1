// Size values as the front end writes them: "500M", "1.5G".

#include <gtest/gtest.h>

#include <cstdint>

#include "settings/size_value.h"

namespace {

struct SizeCase {
    const char* text;
    uint64_t expected;
};

TEST(SizeValueTest, ReadsEveryFormOfTheFormat) {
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
    for (const SizeCase& c : cases)
        EXPECT_EQ(parseSizeValue(c.text), c.expected) << "text \"" << (c.text != nullptr ? c.text : "(null)") << "\"";
}

}  // namespace
