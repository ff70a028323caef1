/*
 * Sorts property values into scalar or not, and turns a string or integer value into a byte count.
 */
#include "settings/property_values.h"

#include <string>

#include "settings/size_value.h"

bool isScalar(platform::PropertyValue value) {
    switch (platform::kindOf(value)) {
    case platform::PropertyKind::string:
    case platform::PropertyKind::integer:
    case platform::PropertyKind::real:
    case platform::PropertyKind::boolean:
        return true;
    default:
        return false;
    }
}

uint64_t sizeFigureOf(platform::PropertyValue value) {
    std::string text;
    if (platform::asciiText(value, text))
        return parseSizeValue(text.c_str());
    int64_t number = 0;
    // A non-ASCII string fails both reads and gives 0; an integer -5 gives 0, and 4096 gives 4096
    // bytes.
    if (platform::integerNumber(value, number))
        return number > 0 ? static_cast<uint64_t>(number) : 0;
    return 0;
}
