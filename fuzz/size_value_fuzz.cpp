// parseSizeValue on arbitrary text, checked against a model of the format
// written here from its rules: a state machine over the text, with the
// integer part kept in 128 bits and reduced modulo 2^64 by hand.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings/size_value.h"

namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr Wide TWO_TO_64 = Wide{1} << 64;
constexpr const char* SUFFIXES = "KMGTPE";

enum class State { blanks, integer, fraction };

struct Model {
    State state = State::blanks;
    Wide value = 0;  // always below 2^64
    double fraction = 0.0;
    double scale = std::bit_cast<double>(uint64_t{0x3FB999999999999A});
};

uint64_t reduce(Wide number) {
    return static_cast<uint64_t>(number % TWO_TO_64);
}

// The value a suffix letter gives, or the integer part for any other byte.
uint64_t finish(const Model& model, char byte) {
    const char* letter = byte != '\0' ? std::strchr(SUFFIXES, byte) : nullptr;
    if (letter == nullptr)
        return reduce(model.value);
    const int shift = 10 * static_cast<int>(letter - SUFFIXES + 1);
    const Wide shifted = reduce(model.value * (Wide{1} << shift));
    // A stored product cannot be fused with anything.
    volatile double product = model.fraction * std::ldexp(1.0, shift);
    const Wide truncated = static_cast<Wide>(std::trunc(product));
    return reduce(shifted + truncated);
}

uint64_t modelSizeValue(const char* text) {
    if (text == nullptr)
        return 0;
    Model model;
    for (const char* at = text;; ++at) {
        const char byte = *at;
        const bool digit = byte >= '0' && byte <= '9';
        switch (model.state) {
        case State::blanks:
            if (byte == '\t' || byte == '\n' || byte == ' ')
                continue;
            if (byte == '\0')
                return 0;
            model.state = State::integer;
            [[fallthrough]];
        case State::integer:
            if (digit) {
                model.value = (model.value * 10 + static_cast<Wide>(byte - '0')) % TWO_TO_64;
                continue;
            }
            if (byte == '.') {
                model.state = State::fraction;
                continue;
            }
            return finish(model, byte);
        case State::fraction:
            if (digit) {
                volatile double term = static_cast<double>(byte - '0') * model.scale;
                model.fraction = model.fraction + term;
                model.scale = model.scale * 0.1;
                continue;
            }
            return finish(model, byte);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const uint64_t parsed = parseSizeValue(text.c_str());
    const uint64_t expected = modelSizeValue(text.c_str());
    if (parsed != expected) {
        std::fprintf(stderr, "parseSizeValue(\"%s\") = %llu, the model gives %llu\n", text.c_str(),
                     static_cast<unsigned long long>(parsed), static_cast<unsigned long long>(expected));
        std::abort();
    }
    return 0;
}
