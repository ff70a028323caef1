// Writes property-list files as the front end would, in either format.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace testing_support {

enum class PlistFormat { xml, binary };

// Raw bytes of a data value.
struct PlistData {
    std::vector<uint8_t> bytes;
};
// An array of strings.
using PlistStrings = std::vector<std::string>;
// A value of a dictionary entry: a string, an integer, a real number, a
// boolean, data, or an array of strings.
using PlistValue = std::variant<std::string, int64_t, double, bool, PlistData, PlistStrings>;
using PlistEntries = std::vector<std::pair<std::string, PlistValue>>;

// The bytes of a dictionary with these entries in that format.
std::vector<uint8_t> propertyListBytes(const PlistEntries& entries, PlistFormat format);

// Writes the dictionary to `hostPath` (replacing the file); false on failure.
bool writePropertyList(const std::string& hostPath, const PlistEntries& entries, PlistFormat format);

const char* formatName(PlistFormat format);

}  // namespace testing_support
