// printf-style text of any length: the messages that the daemon's shared
// readers hand to kestrovectl, and kestrovectl's own lines.
#pragma once

#include <cstdio>
#include <string>

// printf-style text of any length, for messages and lines that name paths.
template <typename... Values>
std::string formatText(const char* pattern, Values... values) {
    const int length = std::snprintf(nullptr, 0, pattern, values...);
    if (length <= 0)
        return {};
    std::string text(static_cast<size_t>(length), '\0');
    // The length was measured with the same pattern and values just above.
    static_cast<void>(std::snprintf(text.data(), text.size() + 1, pattern, values...));
    return text;
}
