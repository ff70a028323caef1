#include "settings/settings.h"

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

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Unsigned arithmetic wraps modulo 2^64 by itself, as the format wants.
uint64_t readInteger(const char*& at) {
    uint64_t value = 0;
    for (; isDigit(*at); ++at)
        value = value * 10 + static_cast<uint64_t>(*at - '0');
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

}  // namespace

uint64_t parseSizeValue(const char* text) {
    if (text == nullptr)
        return 0;
    const char* at = text;
    while (isSizeBlank(*at))
        ++at;
    if (*at == '\0')
        return 0;

    const uint64_t value = readInteger(at);
    double fraction = 0.0;
    if (*at == '.') {
        ++at;
        fraction = readFraction(at);
    }
    const int shift = sizeSuffixShift(*at);
    if (shift < 0)
        return value;
    // The fraction never passes 1 by more than a rounding, so the product is
    // below 2^61 and its conversion is defined.
    const double power = static_cast<double>(uint64_t{1} << shift);
    return (value << shift) + static_cast<uint64_t>(fraction * power);
}
