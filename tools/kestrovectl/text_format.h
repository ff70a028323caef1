// printf-style text of any length, for messages and lines that name paths.
#pragma once

#include <cstdio>
#include <string>

template <typename... Values>
std::string formatText(const char* pattern, Values... values) {
    const int length = std::snprintf(nullptr, 0, pattern, values...);
    if (length <= 0)
        return {};
    std::string text(static_cast<size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, values...);
    return text;
}
