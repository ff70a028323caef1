/*
 * Builds a property-list dictionary from test entries with libplist and returns it as XML or
 * binary bytes, or writes those bytes to a host file. nodeOf turns each entry's value into a new
 * node. propertyListBytes adds the nodes to the dictionary, serialises it, frees it and copies the
 * output into a vector.
 */
#include "support/property_list_writer.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>

namespace testing_support {

namespace {

// The alternatives are tested one at a time. Whatever is left after the five get_if checks can
// only be PlistData, so the std::get at the end cannot throw.
plist_t nodeOf(const PlistValue& value) {
    if (const auto* text = std::get_if<std::string>(&value))
        return plist_new_string(text->c_str());
    if (const auto* number = std::get_if<int64_t>(&value))
        return plist_new_uint(static_cast<uint64_t>(*number));
    if (const auto* real = std::get_if<double>(&value))
        return plist_new_real(*real);
    if (const auto* flag = std::get_if<bool>(&value))
        return plist_new_bool(*flag ? 1 : 0);
    if (const auto* strings = std::get_if<PlistStrings>(&value)) {
        plist_t array = plist_new_array();
        for (const std::string& text : *strings)
            plist_array_append_item(array, plist_new_string(text.c_str()));
        return array;
    }
    const auto& data = std::get<PlistData>(value).bytes;
    return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

std::vector<uint8_t> propertyListBytes(const PlistEntries& entries, PlistFormat format) {
    plist_t dictionary = plist_new_dict();
    for (const auto& [key, value] : entries)
        plist_dict_set_item(dictionary, key.c_str(), nodeOf(value));
    char* bytes = nullptr;
    uint32_t length = 0;
    // Any format other than xml is written as binary.
    if (format == PlistFormat::xml)
        plist_to_xml(dictionary, &bytes, &length);
    else
        plist_to_bin(dictionary, &bytes, &length);
    plist_free(dictionary);
    // When serialisation gives nothing, length stays 0 and the vector is empty.
    std::vector<uint8_t> result(bytes, bytes + length);
    std::free(bytes);
    return result;
}

bool writePropertyList(const std::string& hostPath, const PlistEntries& entries, PlistFormat format) {
    const std::vector<uint8_t> bytes = propertyListBytes(entries, format);
    std::ofstream file(hostPath, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // An empty byte string counts as a failure even when the stream reports no error.
    return !bytes.empty() && file.good();
}

const char* formatName(PlistFormat format) {
    return format == PlistFormat::xml ? "xml" : "binary";
}

}  // namespace testing_support
