#include "settings/size_value.h"

#include <limits>

// This file is compiled with -ffp-contract=off: the fraction's products must
// be rounded to double before they are added, never fused with the sum.

bool isSizeBlank(char c) {
    return c == '\t' || c == '\n' || c == ' ';
}

int sizeSuffixShift(char c) {
    switch (c) {
    case 'K':
        return 10;
    case 'M':
        return 20;
    case 'G':
        return 30;
    case 'T':
        return 40;
    case 'P':
        return 50;
    case 'E':
        return 60;
    default:
        return -1;
    }
}

namespace {

constexpr uint64_t MOST = std::numeric_limits<uint64_t>::max();

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Unsigned arithmetic wraps modulo 2^64 by itself, as the format wants;
// `wraps` only notes that it did.
uint64_t readInteger(const char*& at, bool& wraps) {
    uint64_t value = 0;
    for (; isDigit(*at); ++at) {
        const auto digit = static_cast<uint64_t>(*at - '0');
        wraps = wraps || value > (MOST - digit) / 10;
        value = value * 10 + digit;
    }
    return value;
}

// Digit by digit in doubles: the front end's figures depend on this exact
// rounding, which differs from a correctly rounded decimal conversion.
double readFraction(const char*& at) {
    double fraction = 0.0;
    double scale = 0.1;
    for (; isDigit(*at); ++at) {
        const double term = static_cast<double>(*at - '0') * scale;
        fraction = fraction + term;
        scale = scale * 0.1;
    }
    return fraction;
}

// The one parser. Always inlined, so that parseSizeValue, which keeps only
// the count, drops the rest of the reading and its cost.
[[gnu::always_inline]] inline SizeValueReading readSteps(const char* text) {
    SizeValueReading reading;
    if (text == nullptr)
        return reading;
    const char* at = text;
    while (isSizeBlank(*at))
        ++at;
    reading.number = at;
    reading.stop = at;
    if (*at == '\0')
        return reading;

    const uint64_t value = readInteger(at, reading.wraps);
    reading.integerDigits = static_cast<size_t>(at - reading.number);
    double fraction = 0.0;
    if (*at == '.') {
        reading.point = true;
        const char* digits = ++at;
        fraction = readFraction(at);
        reading.fractionDigits = static_cast<size_t>(at - digits);
    }
    reading.stop = at;
    reading.shift = sizeSuffixShift(*at);
    if (reading.shift < 0) {
        reading.bytes = value;
        return reading;
    }
    // The fraction never passes 1 by more than a rounding, so the product is
    // below 2^61 and its conversion is defined.
    const double power = static_cast<double>(uint64_t{1} << reading.shift);
    reading.fractionBytes = static_cast<uint64_t>(fraction * power);
    const uint64_t shifted = value << reading.shift;
    reading.wraps = reading.wraps || value > (MOST >> reading.shift) || shifted > MOST - reading.fractionBytes;
    reading.bytes = shifted + reading.fractionBytes;
    return reading;
}

}  // namespace

uint64_t parseSizeValue(const char* text) {
    return readSteps(text).bytes;
}

SizeValueReading readSizeValue(const char* text) {
    return readSteps(text);
}
